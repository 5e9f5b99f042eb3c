#include <quillmark/AppClass.h>
#include <quillmark/Module.h>

namespace Veltrona::Quillmark {

namespace {
constexpr uint8_t kOptionExecute = 1;
constexpr uint8_t kOptionAnswer = 2;
} // namespace

vErr AppClass::execute(uint32_t param, uint32_t *returnValue, uint32_t unused) {
    // An answer left over from an earlier run must not pass for this run's.
    if (module() != nullptr && module()->getLink() != nullptr) {
        drainUEI(kOptionAnswer);
    }
    vErr result = setUEI32(kOptionExecute, param);
    if (result != vErrNone) {
        return result;
    }
    return awaitUEI32Val(kOptionAnswer, returnValue, unused);
}

} // namespace Veltrona::Quillmark
