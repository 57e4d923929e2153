#pragma once
// One catalogue row as JSON, in the form of the data-set lists; shared by the routes
// that answer rows. Private to browse/.

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"

namespace picserver {

// The eleven fields in table order, F_Datetime as YYYY-MM-DDTHH:MM:SS.zzz, F_Size a
// number, the others strings, SQL NULL as null.
nlohmann::ordered_json RowJson(const PictureRecord& row);

}  // namespace picserver
