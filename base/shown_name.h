// Names as the program shows them: a URL never with its user name and password.
#pragma once

#include <string>
#include <string_view>

// text with the user information (user name, password and the "@" behind them) taken
// out of every URL in it: "https://user:secret@host/a.krv" is shown as
// "https://host/a.krv". A text without a URL comes back as it is. Every name and
// every text the program shows passes through here.
std::wstring WithoutUserInfo(std::wstring_view text);
