// CodePointWidth: terminal columns of a code point, -1 when it is not printable; one file per
// platform (CodePointWidth_posix.cpp: the C library's wcwidth under the UTF-8 C locale;
// CodePointWidth_windows.cpp: the wide East Asian and emoji blocks count 2, combining marks
// 0, controls -1, everything else 1). Any thread.
#pragma once

namespace Quarnctl {

int CodePointWidth(char32_t c);

} // namespace Quarnctl
