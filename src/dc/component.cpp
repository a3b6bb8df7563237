/*
 * Groups the inside corners of a cube cell by flood fill over EdgeTable, for all 256 sign masks up
 * front, so that each cell needs only a lookup. component_of_edge then reads such ids to find the
 * group that owns an edge's crossing.
 */
#include "dc/component.hpp"

#include "octree/lattice.hpp"

namespace voxtrel {

namespace {

// Mask 9 sets corners 0 and 3, which no cube edge joins: they get ids 0 and 1, and count is 2.
ComponentEntry components_of_mask(std::uint8_t mask) {
    ComponentEntry entry;
    entry.ids.fill(-1);
    // A full mask also keeps count 0 and ids of -1, though its corners are inside: no edge changes
    // sign.
    if (mask == 0 || mask == 255) return entry;

    auto inside = [mask](int c) { return ((mask >> c) & 1) != 0; };
    for (int start = 0; start < 8; ++start) {
        if (!inside(start) || entry.ids[start] != -1) continue;
        const auto id = static_cast<std::int8_t>(entry.count++);
        // Flood fill over the cube's edges; eight corners need no queue
        // bigger than eight.
        std::array<int, 8> stack{};
        int top = 0;
        stack[top++] = start;
        // Marked when pushed, so no corner enters the stack twice.
        entry.ids[start] = id;
        while (top > 0) {
            const int c = stack[--top];
            for (const auto& edge : EdgeTable) {
                int other;
                if (edge[0] == c) {
                    other = edge[1];
                } else if (edge[1] == c) {
                    other = edge[0];
                } else {
                    continue;
                }
                if (inside(other) && entry.ids[other] == -1) {
                    entry.ids[other] = id;
                    stack[top++] = other;
                }
            }
        }
    }
    return entry;
}

ComponentTable make_component_table() {
    ComponentTable table;
    for (int m = 0; m < 256; ++m) table[m] = components_of_mask(static_cast<std::uint8_t>(m));
    return table;
}

}  // namespace

const ComponentTable& component_table() {
    static const ComponentTable table = make_component_table();
    return table;
}

std::uint8_t component_of_edge(std::uint8_t mask, const std::array<std::int8_t, 8>& ids, int e) {
    const int a = EdgeTable[e][0];
    const int b = EdgeTable[e][1];
    // With both ends outside this picks b, whose -1 would become 255.
    const int corner = ((mask >> a) & 1) ? a : b;
    return static_cast<std::uint8_t>(ids[corner]);
}

}  // namespace voxtrel
