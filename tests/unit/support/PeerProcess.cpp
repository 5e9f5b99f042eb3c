/*
 * Runs a child process wired to two pipes, one feeding its standard input and one reading its
 * standard output, and wraps the parent's ends in stdio streams. The constructor reads the peer's
 * first line at once, so it blocks until the peer prints one line or exits. After that, command
 * writes one line and blocks until one reply line arrives. quit, kill and awaitExit each reap the
 * child and set child_ to -1, which running() reads, so later calls on a finished peer do nothing;
 * the destructor quits before closing both streams.
 */
#include "support/PeerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives one line with trailing line feeds and carriage returns stripped. A null stream, end of
// stream and a read error all give an empty string, so callers cannot tell them from a blank line.
// A line longer than the 65535 characters fgets fits is returned in parts, the rest coming from
// the next call.
std::string readLine(std::FILE *stream) {
    char line[65536];
    if (stream == nullptr || std::fgets(line, sizeof line, stream) == nullptr) {
        return "";
    }
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace

PeerProcess::PeerProcess(const std::string &script, const std::vector<std::string> &arguments)
    : PeerProcess(pythonCommand(script, arguments)) {}

std::vector<std::string> PeerProcess::pythonCommand(const std::string &script,
                                                    const std::vector<std::string> &arguments) {
    // The script is looked up in the QM_PEERS_DIR directory, while "python3" itself is found on
    // the search path by execvp.
    std::vector<std::string> command = {"python3", std::string(QM_PEERS_DIR) + "/" + script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

PeerProcess::PeerProcess(std::vector<std::string> command) {
    int input[2];
    int output[2];
    // O_CLOEXEC keeps every pipe end out of the exec'd program, except the copies dup2 makes on
    // descriptors 0 and 1, which do not carry the flag. When a pipe cannot be made, child_ stays
    // -1, so running() is false and every other call does nothing.
    if (pipe2(input, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    // If fork fails, child_ is -1 and the parent path still runs; the first read then meets end of
    // stream, because the only write end of the output pipe is closed below, and firstLine stays
    // empty.
    child_ = fork();
    // In the child, standard input becomes the read end of the input pipe and standard output the
    // write end of the output pipe; standard error stays shared with the test.
    if (child_ == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        std::vector<char *> argv;
        for (std::string &word : command) {
            // command is owned by value here, so these pointers stay valid until execvp replaces
            // the process.
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails. _exit skips the stdio buffers and exit handlers copied
        // from the parent, and the parent's first read then sees end of stream.
        _exit(127);
    }
    // The parent drops the child's ends so that fromPeer_ reaches end of stream once the peer
    // exits instead of waiting for a writer that never goes away.
    close(input[0]);
    close(output[1]);
    toPeer_ = fdopen(input[1], "w");
    fromPeer_ = fdopen(output[0], "r");
    firstLine_ = readLine(fromPeer_);
}

PeerProcess::~PeerProcess() {
    // Quitting comes first because it needs toPeer_ still open to send the "quit" line.
    quit();
    if (toPeer_ != nullptr) {
        std::fclose(toPeer_);
    }
    if (fromPeer_ != nullptr) {
        std::fclose(fromPeer_);
    }
}

void PeerProcess::quit() {
    if (running()) {
        std::fputs("quit\n", toPeer_);
        std::fflush(toPeer_);
        // Blocks until the peer exits, so the peer must end on "quit".
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }
}

std::string PeerProcess::command(const std::string &line) {
    if (!running()) {
        return "";
    }
    // Writes and flushes, then blocks for exactly one line; if a command makes the peer print
    // more, the extra lines come back from later calls.
    std::fputs((line + "\n").c_str(), toPeer_);
    std::fflush(toPeer_);
    return readLine(fromPeer_);
}

void PeerProcess::kill() {
    if (running()) {
        ::kill(child_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait returns even for a peer that never
        // reads its input.
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }
}

int PeerProcess::awaitExit() {
    if (!running()) {
        return -1;
    }
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
    // Example: a peer calling exit(3) gives 3, and one ended by SIGTERM (15) gives 128 + 15 = 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
