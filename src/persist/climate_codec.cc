/*
 * Converts climate pixels to byte strings and back. Encoding truncates, so a decoded value can be
 * lower than the original by up to one step, which is 60/255 or about 0.24 for temperature.
 */
#include "persist/climate_codec.h"

#include <cmath>
#include <cstdint>

namespace fernmarch::persist {
namespace {

// v * 255 truncated toward zero to a 32-bit integer, low 8 bits. Values
// outside the integer range (only a non-finite or huge value) give 0.
char FractionCode(float v) {
  // For example, 0.5 gives 127.5 and is stored as 127, while 1.5 gives 382, whose low 8 bits are
  // 126.
  const float scaled = v * 255.0f;
  // The negated test also catches NaN, and the range check must precede the cast, which is
  // undefined for values int32 cannot hold.
  if (!(scaled > -2147483648.0f && scaled < 2147483648.0f)) return 0;
  return static_cast<char>(static_cast<uint32_t>(static_cast<int32_t>(scaled)) & 0xff);
}

char TemperatureCode(float temperature) {
  // A temperature of 10 gives 30 / 60 * 255 = 127.5, stored as 127.
  float t = (temperature + 20.0f) / 60.0f * 255.0f;
  if (t < 0) {
    t = 0;
  } else if (t > 255) {
    t = 255;
  }
  // NaN passes through both comparisons above unchanged, so it is replaced before the cast.
  if (std::isnan(t)) t = 0;
  return static_cast<char>(static_cast<uint8_t>(t));
}

// Goes through uint8_t because char may be signed, which would turn codes above 127 negative.
float Byte(std::string_view bytes, size_t i) {
  return static_cast<float>(static_cast<uint8_t>(bytes[i]));
}

}  // namespace

EncodedClimate EncodeClimatePixels(const std::vector<world::ClimatePixel>& pixels) {
  EncodedClimate out;
  out.climate.reserve(pixels.size() * 3);
  out.forest.reserve(pixels.size());
  out.shrub.reserve(pixels.size());
  for (const world::ClimatePixel& pixel : pixels) {
    out.climate.push_back(TemperatureCode(pixel.Temperature));
    out.climate.push_back(FractionCode(pixel.Rainfall));
    // Keeps the three-byte stride that DecodeClimatePixels steps by; the decoder does not read
    // this byte.
    out.climate.push_back(0);
    out.forest.push_back(FractionCode(pixel.ForestDensity));
    out.shrub.push_back(FractionCode(pixel.ShrubDensity));
  }
  return out;
}

std::vector<world::ClimatePixel> DecodeClimatePixels(std::string_view climate,
                                                     std::string_view forest,
                                                     std::string_view shrub) {
  // Leftover bytes are dropped: 7 bytes give 2 pixels.
  const size_t count = climate.size() / 3;
  std::vector<world::ClimatePixel> pixels(count);
  for (size_t i = 0; i < count; ++i) {
    world::ClimatePixel& pixel = pixels[i];
    pixel.Temperature = Byte(climate, 3 * i) / 255.0f * 60.0f - 20.0f;
    pixel.Rainfall = Byte(climate, 3 * i + 1) / 255.0f;
    pixel.ForestDensity = forest.size() > i ? Byte(forest, i) / 255.0f : 0;
    pixel.ShrubDensity = shrub.size() > i ? Byte(shrub, i) / 255.0f : 0;
  }
  return pixels;
}

}  // namespace fernmarch::persist
