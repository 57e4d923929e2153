#pragma once
// The storage layout that the scanner files, checked on the client before anything is
// sent: a picture is STORAGE/SHOP-USER/ACTION-KEY/STAMP.jpg, where STAMP is an OLE date
// (days since 30 December 1899, the fraction the time of day). The wire names it with
// "catalog" SHOP-USER\ACTION-KEY and "fileName" STAMP.jpg. Each check returns the reason
// a name would not be filed, or nothing when it would.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace picserver::client {

// A picture's file name: a plain name whose text before ".jpg" (any case) is a stamp.
std::optional<std::string> PictureNameProblem(std::string_view aFileName);
// The shop-user directory: SHOP-USER, the shop before the first "-".
std::optional<std::string> ShopUserProblem(std::string_view aShopUser);
// The bill directory: ACTION-KEY, the action before the first "-" (the key may hold "-").
std::optional<std::string> BillProblem(std::string_view aBill);
// For --shop and --user, each on its own.
std::optional<std::string> ShopProblem(std::string_view aShop);
std::optional<std::string> UserProblem(std::string_view aUser);

// The catalog of a bill on the wire: "SHOP-USER\ACTION-KEY".
std::string Catalog(std::string_view aShopUser, std::string_view aBill);
// STAMP.jpg for a local time, to the millisecond.
std::string StampName(std::chrono::system_clock::time_point aTime);

}  // namespace picserver::client
