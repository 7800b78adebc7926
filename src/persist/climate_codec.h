#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "world/climate_region.h"

namespace fernmarch::persist {

// The stored byte layout of a climate map, in the order of its pixels.
struct EncodedClimate {
  std::string climate;  // 3 bytes per pixel: temperature code, rainfall code, 0.
  std::string forest;   // 1 byte per pixel.
  std::string shrub;    // 1 byte per pixel.
};

// In 32-bit arithmetic: temperature (t + 20) / 60 * 255 clamped to 0..255 and
// truncated; rainfall, forest and shrub v * 255 truncated to an integer whose
// low 8 bits are kept.
EncodedClimate EncodeClimatePixels(const std::vector<world::ClimatePixel>& pixels);
// One pixel per whole triple of `climate`: temperature byte / 255 * 60 - 20,
// rainfall byte / 255, forest and shrub byte / 255 where those strings are
// long enough, else 0.
std::vector<world::ClimatePixel> DecodeClimatePixels(std::string_view climate,
                                                     std::string_view forest,
                                                     std::string_view shrub);

}  // namespace fernmarch::persist
