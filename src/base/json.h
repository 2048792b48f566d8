// The JSON type used everywhere: keys stay in the order they were written.
// Headers include only the forward declarations; sources that (de)serialize include json.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

using Json = nlohmann::ordered_json;
