/*
 * Tells whether the program already runs inside the private namespace by an environment variable
 * that the program sets for itself when it runs again under the QM_NETNS_RUN program.
 * reenterInPrivateNetwork replaces the current process through execv. runCasesInPrivateNetwork
 * instead runs a child through the shell with popen, collects its combined output and judges it
 * only by the exit status.
 */
#include "support/PrivateNetwork.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <vector>

namespace {

constexpr const char *kInsideVariable = "QM_INSIDE_PRIVATE_NETWORK";
// Network discovery waits this long for replies in the tests, instead of its 2 seconds.
constexpr const char *kReplyWait = "QM_DISCOVERY_REPLY_WAIT_MS=400";

std::string thisProgram() {
    char path[4096] = {};
    // readlink adds no terminating null, so the returned length bounds the string; when it fails,
    // the result is empty.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

} // namespace

bool insidePrivateNetwork() {
    const char *inside = std::getenv(kInsideVariable);
    return inside != nullptr && std::string(inside) == "1";
}

void reenterInPrivateNetwork(int argc, char **argv) {
    std::string self = thisProgram();
    std::string inside = std::string(kInsideVariable) + "=1";
    // Builds: QM_NETNS_RUN env QM_INSIDE_PRIVATE_NETWORK=1 <this program's path> <the original
    // arguments after argv[0]>. execv takes char pointers but does not write through them, which
    // is why the const_casts are needed.
    std::vector<char *> command = {const_cast<char *>(QM_NETNS_RUN), const_cast<char *>("env"),
                                   inside.data(), self.data()};
    command.insert(command.end(), argv + 1, argv + argc);
    command.push_back(nullptr);
    // A successful execv never returns, so reaching the end of the function means it failed.
    execv(QM_NETNS_RUN, command.data());
}

bool runCasesInPrivateNetwork(const std::string &filter, std::string *output) {
    // The path and filter are wrapped in single quotes for the shell, and 2>&1 folds error output
    // into the captured text.
    const std::string command = std::string(QM_NETNS_RUN) + " env " + kInsideVariable + "=1 " +
                                kReplyWait + " '" + thisProgram() + "' '--gtest_filter=" + filter +
                                "' 2>&1";
    FILE *run = popen(command.c_str(), "r");
    if (run == nullptr) {
        return false;
    }
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, run)) > 0;) {
        output->append(buffer, got);
    }
    const int status = pclose(run);
    // pclose gives the child's wait status; a child ended by a signal counts as failed, as does
    // any nonzero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
