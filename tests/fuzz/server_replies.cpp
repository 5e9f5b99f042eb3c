// Every reply parser of the update-server client, fed recorded replies instead of HTTP ones, and
// the ordering of the build list's version texts that follows.
#include "FuzzInput.h"

#include "ServerCommClass.h"

#include <stdexcept>

namespace {

// Answers each request with the next reply of the input: a status byte (mostly read as 200)
// and a body up to a zero byte. A request past the end fails as a transport failure would.
class RecordedServer : public ServerCommClass {
  public:
    explicit RecordedServer(FuzzInput &input) : input_(input) {}

    ServerReply serverGet(const char *, const ServerParameters &) const override {
        if (input_.empty()) {
            throw std::runtime_error("no more replies");
        }
        ServerReply reply;
        uint8_t status = input_.byte();
        reply.status = status < 0xF0 ? 200 : status;
        reply.body = std::string(input_.piece());
        return reply;
    }

  private:
    FuzzInput &input_;
};

void checkOrdering(const BuildList &builds) {
    std::vector<BuildListEntry> sorted = ServerCommClass::sortBuildList(builds);
    fuzzExpect(sorted.size() == builds.size(), "sorting keeps every build");
    for (const BuildListEntry &entry : sorted) {
        fuzzExpect(!ServerCommClass::_sortVersion(entry, entry), "no version is newer than itself");
    }
    for (size_t i = 1; i < sorted.size(); ++i) {
        fuzzExpect(!ServerCommClass::_sortVersion(sorted[i], sorted[i - 1]) ||
                       !ServerCommClass::_sortVersion(sorted[i - 1], sorted[i]),
                   "two versions are not each newer than the other");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    RecordedServer server(input);
    (void)server.ping(nullptr);
    std::string build;
    std::string fw;
    (void)server.QueryBuild(0x40F5849A, build, fw, nullptr);
    BuildList builds;
    if (server.GetBuildList(0x40F5849A, builds, nullptr)) {
        checkOrdering(builds);
    }
    (void)server.isBuildAvailable(0x40F5849A, 1234, nullptr);
    std::string bird;
    (void)server.GetBuild(0x40F5849A, fw, build, bird, nullptr, true);
    uint32_t serial = 0;
    uint32_t recovered = 0;
    (void)server.GetRecoveryInfo({1, 2, 3, 4}, serial, recovered, nullptr);
    return 0;
}
