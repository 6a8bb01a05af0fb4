#pragma once

// Where the Linux layer's error becomes the platform's: the one place the
// two meet. For the platform's and the bus operations' own code only.

#include "platform/Error.h"
#include "system/Error.h"

namespace Platform {

// The platform's error with the same code and sentence.
inline COMException FromSystem(const Sys::Error& error) { return {ResultFromErrno(error.Code()), error.Sentence()}; }

// Runs call, its Sys::Error raised as the platform's error with the same
// code and sentence.
template <typename Call>
auto Translated(Call call) {
    try {
        return call();
    } catch (const Sys::Error& error) {
        throw FromSystem(error);
    }
}

} // namespace Platform
