/*
 * Parses a measurement file's header into eight rows of cells and turns its columns into channel
 * descriptions. Each line loses its carriage returns, is split on ';' and drops its leading label
 * cell. channelsFromRows then reads each row's cell at one column, and a row too short for that
 * column gives an empty text.
 */
#include "model/HeaderBlock.h"

#include <algorithm>
#include <sstream>

namespace headerblock {

namespace {

std::vector<std::string> cellsOfLine(std::string line) {
    // Removing '\r' makes CRLF and LF files give the same cells.
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    std::vector<std::string> cells;
    std::istringstream fields(line);
    std::string field;
    bool label = true;
    // getline yields no trailing empty field: "Key;a;" gives cells {a}, so a row can be shorter
    // than the channel count.
    while (std::getline(fields, field, ';')) {
        if (label) {
            label = false;
            continue;
        }
        cells.push_back(field == "-" ? std::string() : field);
    }
    return cells;
}

const std::string& cell(const Rows& rows, size_t row, size_t column) {
    static const std::string empty;
    const auto& cells = rows[row];
    return column < cells.size() ? cells[column] : empty;
}

}  // namespace

Rows readRows(std::istream& in) {
    Rows rows;
    readRows(in, rows);
    return rows;
}

void readRows(std::istream& in, Rows& rows) {
    std::string line;
    // Reading stops after eight lines, which leaves the rest of the stream unread. At end of
    // stream it stops early and leaves the later rows unchanged.
    for (size_t row = 0; row < ROW_COUNT && std::getline(in, line); ++row) {
        rows[row] = cellsOfLine(line);
    }
}

std::vector<ChannelDescription> channelsFromRows(const Rows& rows, bool axisInKey) {
    enum Row { COUNT, AXIS, KEY, UNIT, NAME, TYPE, DESCRIPTION, SOURCE };
    std::vector<ChannelDescription> channels;
    // The number of cells in the first row sets the channel count, whatever their text:
    // "Count;3;3;3" gives three channels.
    for (size_t i = 0; i < rows[COUNT].size(); ++i) {
        ChannelDescription channel(0, 0, 0.0f, 0.0f, 0.0f);
        const std::string& axis = cell(rows, AXIS, i);
        const std::string& key = cell(rows, KEY, i);
        channel.setChannelAxis(axis);
        // Axis "X" and key "speed" give "X_speed"; an empty axis still adds the underscore, giving
        // "_speed".
        channel.setChannelKey(axisInKey ? axis + "_" + key : key);
        channel.setChannelUnit(cell(rows, UNIT, i));
        channel.setChannelName(cell(rows, NAME, i));
        channel.setChannelType(cell(rows, TYPE, i));
        channel.setChannelDescription(cell(rows, DESCRIPTION, i));
        channel.setChannelSource(cell(rows, SOURCE, i));
        // Every channel gets factor 1.0 and offset 0.0, since the header carries neither.
        channel.setChannelConversionFactor(1.0f);
        channel.setChannelOffset(0.0f);
        channels.push_back(std::move(channel));
    }
    return channels;
}

}  // namespace headerblock
