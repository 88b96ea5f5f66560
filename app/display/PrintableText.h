#ifndef UPDATER_PRINTABLETEXT_H
#define UPDATER_PRINTABLETEXT_H

#include <string>
#include <string_view>

namespace updater_detail {

// Text from devices, files and servers as a terminal may show it: control characters and DEL become \xNN,
// so that none can move the cursor, redraw the screen or split a table's line. Line feeds and tabs stay
// when kept (a message's own lines); bytes from 0x80 up stay, as a name may be UTF-8.
std::string _printable_text(std::string_view text, bool keepLineFeeds);

} // namespace updater_detail

#endif
