#pragma once

// Text from the Windows functions that fill a caller's buffer of wide characters and answer the
// size they need when it is too small (GetFullPathNameW, GetShortPathNameW, GetTempPathW,
// GetCurrentDirectoryW and their like). Only the Windows build has this header.

#include <cstddef>
#include <string>

namespace velmora::filesystem {

// The text of `call(buffer, size)`: a Windows call that writes into a buffer of `size` wide
// characters and answers the length it wrote (terminator not counted) when the text fits, the
// size it needs (terminator counted) when it does not, or 0 on failure. The buffer starts at
// MAX_PATH (260) characters and takes each size asked for, so text that grows between two calls
// is still read whole. Empty when a call fails (such a call never answers empty text), with the
// last error as that call left it.
template <class Call>
std::wstring read_growing_text(Call&& call) {
    std::wstring text(260, L'\0');
    for (;;) {
        const auto length = static_cast<std::size_t>(call(text.data(), static_cast<unsigned long>(text.size())));
        if (length == 0) return {};
        const bool fits = length < text.size();
        text.resize(length);  // the answer, or the size asked for
        if (fits) return text;
    }
}

}  // namespace velmora::filesystem
