#pragma once

#include <array>
#include <istream>
#include <string>
#include <vector>

#include "model/ChannelDescription.h"

// The header block of a measurement file: eight lines "label;cell;cell;...", one row of cells
// per line (axis, key, unit, name, type, description and source below the first row, which
// only gives the channel count). A cell "-" stands for an empty text.
namespace headerblock {

constexpr size_t ROW_COUNT = 8;
using Rows = std::array<std::vector<std::string>, ROW_COUNT>;

// Reads up to eight lines; rows of lines missing at the end of the stream stay empty.
Rows readRows(std::istream& in);
// The same into `rows`, row by row: after a failure the rows read so far stay filled.
void readRows(std::istream& in, Rows& rows);

// One channel per cell of the first row. With axis prefixing, a key becomes axis + "_" + key.
std::vector<ChannelDescription> channelsFromRows(const Rows& rows, bool axisInKey);

}  // namespace headerblock
