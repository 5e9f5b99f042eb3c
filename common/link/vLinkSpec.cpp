/*
 * Allocates, copies and frees link specs on the heap, answering null rather than throwing when
 * memory runs out.
 */
#include <quillmark/vLinkSpec.h>

#include <new>

linkSpec *vLinkSpec_Create(linkType type) {
    auto *spec = new (std::nothrow) linkSpec{};
    if (spec != nullptr)
        spec->type = type;
    return spec;
}

linkSpec *vLinkSpec_Copy(linkSpec spec) {
    return new (std::nothrow) linkSpec(spec);
}

// Sets the caller's pointer to null, so a second destroy through it answers vErrParam.
vErr vLinkSpec_Destroy(linkSpec **spec) {
    if (spec == nullptr || *spec == nullptr)
        return vErrParam;
    delete *spec;
    *spec = nullptr;
    return vErrNone;
}
