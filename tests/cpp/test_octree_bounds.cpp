#include <doctest/doctest.h>

#include <array>
#include <cmath>
#include <random>

#include "octree/refine.hpp"

namespace voxtrel {
namespace {

// Corner values (corner order: x fastest) of the cell [origin, origin + edge]
// for a field given as a function of the point.
template <class Field>
std::array<double, 8> corner_values(const Vector3& origin, double edge, Field&& f) {
    std::array<double, 8> values;
    for (int i = 0; i < 8; ++i) {
        values[i] = f(Vector3{origin.x + ((i & 1) ? edge : 0.0), origin.y + ((i & 2) ? edge : 0.0),
                              origin.z + ((i & 4) ? edge : 0.0)});
    }
    return values;
}

TEST_CASE("a Lipschitz bound rules a cell out only when no point of it can be on the level set") {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int ruled_out = 0;
    int kept = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        // A sphere's exact distance (slope 1) near a cell of edge 1.
        const Vector3 centre{unit(random) * 3.0, unit(random) * 3.0, unit(random) * 3.0};
        const double radius = 0.05 + std::fabs(unit(random)) * 2.0;
        const auto sphere = [&](const Vector3& p) { return length(p - centre) - radius; };
        const std::array<double, 8> values = corner_values({0.0, 0.0, 0.0}, 1.0, sphere);
        bool corners_agree = true;
        for (const double v : values) corners_agree = corners_agree && ((v < 0.0) == (values[0] < 0.0));
        if (!corners_agree) continue;
        if (lipschitz_may_hold_surface(values, 1.0, 0.0, 1.0)) {
            ++kept;
            continue;
        }
        ++ruled_out;
        // Then no point of the cell lies on the other side of the level.
        for (int k = 0; k < 400; ++k) {
            const Vector3 p{(unit(random) + 1.0) / 2.0, (unit(random) + 1.0) / 2.0, (unit(random) + 1.0) / 2.0};
            REQUIRE((sphere(p) < 0.0) == (values[0] < 0.0));
        }
    }
    CHECK(ruled_out > 100);
    CHECK(kept > 100);
}

TEST_CASE("a plane beside a cell is ruled out from a quarter edge away, not closer, and never through it") {
    const auto plane_below = [](double gap) {
        return [gap](const Vector3& p) { return p.z + gap; };  // the plane z = -gap, slope 1
    };
    CHECK_FALSE(lipschitz_may_hold_surface(corner_values({0, 0, 0}, 1.0, plane_below(0.3)), 1.0, 0.0, 1.0));
    CHECK(lipschitz_may_hold_surface(corner_values({0, 0, 0}, 1.0, plane_below(0.05)), 1.0, 0.0, 1.0));
    // A bound twice the true slope halves the reach: the same cell is kept.
    CHECK(lipschitz_may_hold_surface(corner_values({0, 0, 0}, 1.0, plane_below(0.3)), 1.0, 0.0, 2.0));
    // Scaled cells behave alike.
    CHECK_FALSE(lipschitz_may_hold_surface(corner_values({0, 0, 0}, 0.01, plane_below(0.003)), 0.01, 0.0, 1.0));
    // Corners without a finite value rule nothing out; none at all refine nothing.
    std::array<double, 8> values = corner_values({0, 0, 0}, 1.0, plane_below(5.0));
    values[3] = std::nan("");
    CHECK_FALSE(lipschitz_may_hold_surface(values, 1.0, 0.0, 1.0));
    values.fill(std::nan(""));
    CHECK_FALSE(lipschitz_may_hold_surface(values, 1.0, 0.0, 1.0));
}

TEST_CASE("value ranges are looked up over every block a box meets, and beyond the brick") {
    RangeMap map;
    map.origin = {0.0, 0.0, 0.0};
    map.block = {1.0, 2.0, 1.0};
    map.dims = {3, 2, 2};
    map.lows.assign(12, 0.0);
    map.highs.assign(12, 1.0);
    map.beyond_low = -5.0;
    map.beyond_high = 1.0;
    // Block (2, 1, 1) reaches 10.
    map.highs[(1 * 2 + 1) * 3 + 2] = 10.0;
    CHECK(map.may_reach({2.5, 2.5, 1.5}, {2.6, 2.6, 1.6}, 5.0));
    CHECK_FALSE(map.may_reach({0.5, 0.5, 0.5}, {1.9, 3.9, 1.9}, 5.0));
    CHECK(map.may_reach({1.5, 1.5, 0.5}, {2.1, 2.1, 1.1}, 5.0));  // touches the block by a corner
    // Outside the brick only the values beyond count.
    CHECK(map.may_reach({-2.0, 0.5, 0.5}, {-1.0, 0.6, 0.6}, -3.0));
    CHECK_FALSE(map.may_reach({-2.0, 0.5, 0.5}, {-1.0, 0.6, 0.6}, 5.0));
    // Partly outside: both.
    CHECK(map.may_reach({-1.0, 0.5, 0.5}, {0.5, 0.6, 0.6}, -3.0));
}

}  // namespace
}  // namespace voxtrel
