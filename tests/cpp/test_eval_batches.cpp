// Batches filled and read in place: the sample views, the count check of
// evaluate_filled, and the default path through evaluate_batch.
#include <doctest/doctest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/buffers.hpp"
#include "eval/evaluator.hpp"
#include "support/errors.hpp"

using namespace voxtrel;

namespace {

// Returns value x + 10y + 100z per point and gradient (i, -i, 2i) for point
// i, trimmed to the counts asked for.
struct CountingField : Evaluator {
    // One copied entry per evaluate_batch call, so a test can check how many calls were made as
    // well as which points each one carried.
    std::vector<std::vector<Vector3>> calls;
    // Must not exceed the number of points in the batch: the resize subtracts it from an unsigned
    // size, which would wrap round.
    std::size_t drop_values = 0;
    std::size_t drop_gradients = 0;
    bool gradients = true;

    BatchResult evaluate_batch(const std::vector<Vector3>& points) override {
        calls.push_back(points);
        BatchResult r;
        for (const Vector3& p : points) r.values.push_back(p.x + 10 * p.y + 100 * p.z);
        r.values.resize(r.values.size() - drop_values);
        if (gradients) {
            r.has_gradients = true;
            // The drop count is added to i rather than subtracted from the size, so a count above
            // the batch size gives no rows instead of wrapping. With 4 points and 2 dropped, only
            // i = 0 and 1 pass.
            for (std::size_t i = 0; i + drop_gradients < points.size(); ++i) {
                const double d = static_cast<double>(i);
                r.gradients.push_back({d, -d, 2 * d});
            }
        }
        return r;
    }
};

// Evaluates n points (i, 0, 0) and returns the message of the ValueError raised, or an empty
// string when the counts are accepted. Any other exception passes through and fails the test.
std::string value_error_of(CountingField& field, std::size_t n) {
    PointBatch batch = field.new_point_batch(n);
    for (std::size_t i = 0; i < n; ++i) batch.set(i, {double(i), 0, 0});
    try {
        evaluate_filled(field, std::move(batch));
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST_CASE("a batch filled in place reaches the field as those points, in order, in one call") {
    CountingField field;
    PointBatch batch = field.new_point_batch(3);
    REQUIRE(batch.size() == 3);
    // Rows are written out of order, as workers would.
    batch.set(2, {7, 8, 9});
    batch.set(0, {1.5, -2, 0.25});
    batch.set(1, {0, 1e300, -0.0});
    const BatchSamples s = evaluate_filled(field, std::move(batch));
    REQUIRE(field.calls.size() == 1);
    const std::vector<Vector3>& got = field.calls[0];
    REQUIRE(got.size() == 3);
    CHECK(got[0].x == 1.5);
    CHECK(got[1].y == 1e300);
    // Since -0.0 == 0.0 holds, an equality check would miss a lost sign; signbit sees it.
    CHECK(std::signbit(got[1].z));
    CHECK(got[2].z == 9);
    REQUIRE(s.value_count() == 3);
    CHECK(s.value(0) == 1.5 - 20 + 25);
    CHECK(s.value(2) == 7 + 80 + 900);
    REQUIRE(s.has_gradients());
    // Gradients follow the row index, not the order of writing: row 2 was set first and still gets
    // (2, -2, 4).
    CHECK(s.gradient(2).x == 2);
    CHECK(s.gradient(2).y == -2);
    CHECK(s.gradient(2).z == 4);
}

TEST_CASE("an empty batch does not call the field") {
    CountingField field;
    const BatchSamples s = evaluate_filled(field, field.new_point_batch(0));
    CHECK(field.calls.empty());
    CHECK(s.value_count() == 0);
    // CountingField sets has_gradients even for zero points, so false here can't have come from
    // its answer.
    CHECK_FALSE(s.has_gradients());
}

TEST_CASE("evaluate_filled refuses short results with the counts") {
    CountingField field;
    field.drop_values = 1;
    CHECK(value_error_of(field, 4) == "the field returned 3 values for a batch of 4 points");
    // Values are complete again, so the next error can only be about gradients: 4 - 2 = 2 rows.
    field.drop_values = 0;
    field.drop_gradients = 2;
    CHECK(value_error_of(field, 4) == "the field returned 2 gradient rows for a batch of 4 points");
    // Without gradients nothing is missing.
    field.gradients = false;
    CHECK(value_error_of(field, 4).empty());
}

TEST_CASE("finite differences from a filled stencil batch: order and arithmetic") {
    // The same on the calling thread and on the workers.
    for (const StencilWork work : {StencilWork::CallingThread, StencilWork::Workers}) {
        CAPTURE(static_cast<int>(work));
        CountingField field;
        field.gradients = false;
        const std::vector<Vector3> points = {{1, 2, 3}, {-1, 0, 0.5}};
        const std::vector<Vector3> g = estimate_gradients(field, std::span<const Vector3>(points), 0.25, work);
        REQUIRE(field.calls.size() == 1);
        const std::vector<Vector3>& stencil = field.calls[0];
        // Six samples per point, in the order +x, -x, +y, -y, +z, -z, with point i starting at 6i.
        // So stencil[3].y is 2 - 0.25 and stencil[6].x is -1 + 0.25.
        REQUIRE(stencil.size() == 12);
        CHECK(stencil[0].x == 1.25);
        CHECK(stencil[1].x == 0.75);
        CHECK(stencil[3].y == 1.75);
        CHECK(stencil[5].z == 2.75);
        CHECK(stencil[6].x == -0.75);
        CHECK(stencil[11].z == 0.25);
        REQUIRE(g.size() == 2);
        for (const Vector3& v : g) {
            // Exact comparison works because the step and coordinates are binary fractions and the
            // field is linear. For the first point, x gives (321.25 - 320.75) / 0.5 = 1.
            CHECK(v.x == 1);
            CHECK(v.y == 10);
            CHECK(v.z == 100);
        }
    }
}

TEST_CASE("finite differences on the workers match the calling thread bit for bit") {
    // A curved field whose results are rounded, so a change in the arithmetic or a misplaced row
    // is likely to show in the bits.
    struct Wavy : Evaluator {
        BatchResult evaluate_batch(const std::vector<Vector3>& points) override {
            BatchResult r;
            for (const Vector3& p : points) {
                r.values.push_back(std::sin(3 * p.x) * std::cos(p.y * p.z) + p.z * p.z);
            }
            return r;
        }
    } field;
    std::vector<Vector3> points;
    for (int i = 0; i < 5000; ++i) points.push_back({0.001 * i, std::sin(0.01 * i), 1.0 - 0.0003 * i});
    const std::span<const Vector3> all(points);
    const auto serial = estimate_gradients(field, all, 1e-4, StencilWork::CallingThread);
    const auto parallel = estimate_gradients(field, all, 1e-4, StencilWork::Workers);
    REQUIRE(serial.size() == points.size());
    REQUIRE(parallel.size() == points.size());
    // Compares bytes, so 0.0 and -0.0 count as different. The size checks above keep it from
    // reading past either list.
    CHECK(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(Vector3)) == 0);
}

TEST_CASE("gradients are read through any strides, from unaligned memory") {
    // Rows 0..3 with gradient (r, 10 + r, 20 + r), laid out with the row
    // order reversed and the three components four elements apart, one byte
    // off alignment.
    constexpr std::size_t rows = 4;
    std::vector<unsigned char> raw(1 + rows * 12 * sizeof(double), 0);
    unsigned char* base = raw.data() + 1;
    const std::ptrdiff_t column_stride = 4 * sizeof(double);
    const std::ptrdiff_t row_stride = -static_cast<std::ptrdiff_t>(sizeof(double));
    // Row 0 sits in the last of the four slots because the row stride is negative. Component c of
    // row r lies at element 3 - r + 4c, from 0 (row 3, x) to 11 (row 0, z).
    unsigned char* row0 = base + (rows - 1) * sizeof(double);
    for (std::size_t r = 0; r < rows; ++r) {
        for (int c = 0; c < 3; ++c) {
            const double v = 10.0 * c + static_cast<double>(r);
            // The address is not aligned for a double, so the bytes are copied; storing through a
            // double pointer would be undefined behaviour.
            std::memcpy(row0 + static_cast<std::ptrdiff_t>(r) * row_stride + c * column_stride, &v, sizeof v);
        }
    }
    std::vector<unsigned char> values_raw(1 + rows * sizeof(double));
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = -static_cast<double>(r);
        std::memcpy(values_raw.data() + 1 + r * sizeof(double), &v, sizeof v);
    }
    BatchSamples s(reinterpret_cast<const char*>(values_raw.data() + 1), rows, nullptr);
    s.set_gradients(reinterpret_cast<const char*>(row0), rows, row_stride, column_stride);
    for (std::size_t r = 0; r < rows; ++r) {
        CAPTURE(r);
        const double d = static_cast<double>(r);
        CHECK(s.value(r) == -d);
        CHECK(s.gradient(r).x == d);
        CHECK(s.gradient(r).y == 10 + d);
        CHECK(s.gradient(r).z == 20 + d);
    }
}

TEST_CASE("lists that skip clearing still construct what needs constructing") {
    // Only trivially copyable elements are left unwritten; others are built.
    UninitialisedVector<std::string> names(3);
    // Reading or destroying a std::string that was never constructed is undefined, so the sized
    // constructor has to build all three.
    CHECK(names[2].empty());
    UninitialisedVector<Vector3> points(2, Vector3{1, 2, 3});
    CHECK(points[1].z == 3);
    points.push_back({4, 5, 6});
    CHECK(points[2].x == 4);
}
