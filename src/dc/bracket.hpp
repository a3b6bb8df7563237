#pragma once

// A bracketed root search on a segment, t in [0, 1]: Illinois false position
// with a bisection safeguard. Values are relative to the iso value; a value
// below zero is inside, anything else (NaN included) outside, so the two ends
// must lie on different sides.

#include <cmath>
#include <cstdint>

namespace voxtrel {

struct BracketSearch {
    double ta = 0.0, tb = 1.0;
    double fa = 0.0, fb = 0.0;            // as the false-position step uses them
    double true_fa = 0.0, true_fb = 0.0;  // as evaluated
    double t = 0.5;                       // where to evaluate next
    double last_t = 0.5;                  // where the field was evaluated last
    double f = 0.0;                       // the value there
    std::int8_t last_side = 0;            // -1: a was replaced last, +1: b, 0: none yet
    bool bisect_next = false;
    bool done = false;
    // Whether Newton or secant steps are tried (see take): by the
    // projection's segment searches. An edge's search keeps to the false
    // position: with the steps, the clipped gyroid of the benchmarks at
    // max_depth 8 without gradients lost one of its 32 parts, a shell of
    // eight vertices that its moved crossings turned inside out.
    bool accelerate = false;
    // The point evaluated before the last one and its value (for the secant
    // step without a slope); whether there is one.
    double previous_t = 0.0;
    double previous_f = 0.0;
    bool has_previous = false;

    // Starts from the values at both ends and proposes the first point.
    void start(double f0, double f1) {
        true_fa = fa = f0;
        true_fb = fb = f1;
        t = next_parameter();
    }

    // False position between the ends, kept a 64th of the bracket away from
    // them; bisection when asked for or when an end value is not finite.
    double next_parameter() const {
        const double width = tb - ta;
        if (bisect_next || !std::isfinite(fa) || !std::isfinite(fb)) return ta + width * 0.5;
        const double next = ta - fa * (width / (fb - fa));
        const double margin = width * (1.0 / 64.0);
        if (!(next > ta + margin)) return ta + margin;
        if (!(next < tb - margin)) return tb - margin;
        return next;
    }

    // Takes the value at t: moves one end of the bracket and decides whether
    // the root is within `tolerance` of t, by the bracket's width or by
    // |f| / |df/dt| (slope: df/dt at t, or NaN for the secant of the bracket).
    // An open search moves t on to its next point.
    void take(double value, double slope, double tolerance) {
        const double old_width = tb - ta;
        // Where the field's own slope at t is given, the Newton step from t;
        // otherwise the secant through t and the point before it.
        double fast = std::nan("");
        if (std::isfinite(value)) {
            if (std::isfinite(slope) && slope != 0.0) {
                fast = t - value / slope;
            } else if (has_previous && std::isfinite(previous_f) && value != previous_f) {
                fast = t - value * ((t - previous_t) / (value - previous_f));
            }
        }
        // Taken while the values at least halve from one point to the next:
        // near a simple root both steps close in on it much faster than the
        // false position, and when they do not, the false position and its
        // bisections take over again.
        const bool shrinking = !has_previous || std::fabs(value) <= 0.5 * std::fabs(previous_f);
        previous_t = t;
        previous_f = value;
        has_previous = true;
        last_t = t;
        f = value;
        const bool inside = value < 0.0;
        if (inside == (true_fa < 0.0)) {
            ta = t;
            true_fa = fa = value;
            if (last_side < 0) fb *= 0.5;
            last_side = -1;
        } else {
            tb = t;
            true_fb = fb = value;
            if (last_side > 0) fa *= 0.5;
            last_side = 1;
        }
        const double width = tb - ta;
        if (!std::isfinite(slope) || slope == 0.0) slope = (true_fb - true_fa) / width;
        const double distance = std::fabs(value / slope);
        done = width <= tolerance || (std::isfinite(value) && distance <= tolerance);
        // A step that did not halve the bracket is followed by bisection.
        bisect_next = !std::isfinite(value) || width > 0.5 * old_width;
        if (done) return;
        if (accelerate && shrinking && fast > ta && fast < tb) {
            t = fast;
            bisect_next = false;
            return;
        }
        t = next_parameter();
    }
};

}  // namespace voxtrel
