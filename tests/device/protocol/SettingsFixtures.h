#pragma once
// Helpers of the motion, mask and colour tests: PUT bodies as the protocols print them, and motion
// grids drawn cell by cell.

#include "device/CInput.h"
#include "device/InputSettings.h"

#include <tinyxml.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace settingsfixtures {

// The declaration and root attributes the simulated devices' documents carry.
const char* const Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char* const IsapiNs = " version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"";
const char* const LegacyNs = " version=\"1.0\" xmlns=\"urn:psialliance-org\"";

// A document as a PUT body carries it: no indentation, a line feed after every element line.
inline std::string Body(const std::string& xml)
{
    TiXmlDocument document;
    document.Parse(xml.c_str());
    if (document.Error())
        throw std::runtime_error("test body does not parse: " + xml);
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("\n");
    document.Accept(&printer);
    return printer.Str();
}

using GridBytes = std::array<uint8_t, MotionGridSize>;

// Every cell active, then the given (column, row) cells masked, in rows of strideBits bits.
inline GridBytes MaskedCells(const std::vector<std::pair<int, int>>& cells, int strideBits = 24)
{
    GridBytes grid;
    grid.fill(0xFF);
    for (const auto& cell : cells) {
        const int bit = cell.second * strideBits + cell.first;
        grid[size_t(bit / 8)] = uint8_t(grid[size_t(bit / 8)] & ~(0x80 >> (bit % 8)));
    }
    return grid;
}

// The cells of a block of columns c0..c1 and rows r0..r1.
inline std::vector<std::pair<int, int>> Block(int c0, int c1, int r0, int r1)
{
    std::vector<std::pair<int, int>> cells;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c)
            cells.emplace_back(c, r);
    return cells;
}

inline std::vector<std::pair<int, int>> Join(std::vector<std::pair<int, int>> a,
                                             const std::vector<std::pair<int, int>>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The input's 54 grid bytes.
inline std::vector<uint8_t> GridOf(CInput* input)
{
    return {input->Grid().Data(), input->Grid().Data() + MotionGridSize};
}

inline std::vector<uint8_t> GridOf(const GridBytes& grid)
{
    return {grid.begin(), grid.end()};
}

// The input's mask corners as x, y pairs: top-left, top-right, bottom-left, bottom-right.
inline std::vector<int> CornersOf(CInput* input)
{
    std::vector<int> out;
    for (const MotionPoint& p : input->MaskRegion().corners) {
        out.push_back(p.x);
        out.push_back(p.y);
    }
    return out;
}

} // namespace settingsfixtures
