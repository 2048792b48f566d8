// The JSON type used everywhere: keys stay in the order they were written.
// Headers include only the forward declarations; sources that (de)serialize include json.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

using Json = nlohmann::ordered_json;

#include <string>
#include <string_view>

namespace base {
// The value under `key` of a JSON object as text: a string as it is, a number as written, and ""
// for anything else (missing, null, true/false, arrays, objects) or when `object` is no object.
std::string json_text(const Json& object, std::string_view key);
}  // namespace base
