#include "CodePointWidth.h"

#include <clocale>
#include <cwchar>
#include <locale.h>

namespace Quarnctl {

// The width tables are the C library's (wcwidth) under the UTF-8 C locale, whatever locale
// the user runs.
int CodePointWidth(char32_t c) {
    if (c < 0x80) return (c >= 0x20 && c != 0x7F) ? 1 : -1;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return c >= 0xA0 ? 1 : -1;
    const locale_t previous = uselocale(utf8);
    const int width = wcwidth(static_cast<wchar_t>(c));
    uselocale(previous);
    return width;
}

} // namespace Quarnctl
