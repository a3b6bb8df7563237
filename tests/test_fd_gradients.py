"""Central-difference gradients: the stencil batch, the formula and its edges."""

import math

import numpy as np
import pytest

import _voxtrel

fd_gradients = _voxtrel.test_fd_gradients


def linear(points):
    return points[:, 0] + 2 * points[:, 1] + 3 * points[:, 2], None


class Recording:
    def __init__(self, field=linear):
        self.field = field
        self.batches = []

    def __call__(self, points):
        self.batches.append(points.copy())
        return self.field(points)


@pytest.mark.parametrize("step", [1e-5, 0.5, 3.0, -0.25])
def test_linear_field(step):
    for g in fd_gradients(linear, [(0, 0, 0), (1.5, -2, 7), (1e3, 1e3, -1e3)], step):
        assert g == pytest.approx([1, 2, 3], rel=1e-6)


def test_stencil_of_one_point_with_the_default_step():
    field = Recording()
    fd_gradients(field, [(0, 0, 0)])
    (batch,) = field.batches
    h = 1e-5
    assert batch.tolist() == [[h, 0, 0], [-h, 0, 0], [0, h, 0], [0, -h, 0], [0, 0, h], [0, 0, -h]]


def test_stencils_follow_input_order_and_move_one_component():
    field = Recording()
    p, q, h = (0.1, 0.2, 0.3), (-5.0, 1e10, 7.0), 0.01
    fd_gradients(field, [p, q], h)
    (batch,) = field.batches
    expected = []
    for x, y, z in (p, q):
        expected += [[x + h, y, z], [x - h, y, z], [x, y + h, z], [x, y - h, z], [x, y, z + h],
                     [x, y, z - h]]
    assert batch.tolist() == expected


def test_difference_times_half_reciprocal_step():
    # The estimate is (v+ - v-) * (0.5 / h), which differs in the last bits from
    # (v+ - v-) / (2 h) for this step and these values.
    h = 0.1
    values = np.array([1.0, 0.3, 2.0, 0.7, 0.0, 0.0])
    (g,) = fd_gradients(lambda points: (values, None), [(0, 0, 0)], h)
    w = 0.5 / h
    assert g == [(1.0 - 0.3) * w, (2.0 - 0.7) * w, 0.0]
    assert g[0] != (1.0 - 0.3) / (2 * h)


def test_empty_list_does_not_call_the_field():
    def field(points):
        raise AssertionError("called")

    assert fd_gradients(field, []) == []


def test_field_gradients_are_ignored():
    def with_gradients(points):
        return linear(points)[0], np.full((len(points), 3), 1e9)

    def with_short_gradients(points):
        return linear(points)[0], np.zeros((1, 3))

    pts = [(1, 2, 3), (4, 5, 6)]
    expected = fd_gradients(linear, pts, 0.5)
    assert fd_gradients(with_gradients, pts, 0.5) == expected
    assert fd_gradients(with_short_gradients, pts, 0.5) == expected


def test_zero_step_gives_nan_and_infinities():
    (g,) = fd_gradients(lambda points: (np.array([1.0, 1.0, 2.0, 1.0, 0.0, 3.0]), None), [(0, 0, 0)], 0.0)
    assert math.isnan(g[0]) and g[1] == math.inf and g[2] == -math.inf
    (g,) = fd_gradients(linear, [(1, 1, 1)], 0.0)
    assert all(math.isnan(c) for c in g)


def test_negative_step_equals_its_absolute_value():
    def curved(points):
        return np.sin(points[:, 0]) * np.exp(points[:, 1]) + points[:, 2] ** 3, None

    pts = [(0.3, -0.2, 1.1), (2.0, 0.5, -0.7)]
    assert fd_gradients(curved, pts, -1e-3) == fd_gradients(curved, pts, 1e-3)


def test_extra_values_are_ignored():
    (g,) = fd_gradients(lambda points: (np.array([2.0, 0, 4, 0, 6, 0, 99, 99]), None), [(0, 0, 0)], 0.5)
    assert g == [2.0, 4.0, 6.0]


def test_too_few_values_is_a_value_error():
    with pytest.raises(ValueError, match="returned 5 values for a batch of 6 points"):
        fd_gradients(lambda points: (np.zeros(5), None), [(0, 0, 0)])


def test_one_call_per_estimate_and_errors_pass_through():
    field = Recording()
    fd_gradients(field, [(i, i, i) for i in range(50)])
    assert [len(b) for b in field.batches] == [300]

    error = KeyError("field")

    def failing(points):
        raise error

    with pytest.raises(KeyError) as info:
        fd_gradients(failing, [(0, 0, 0)])
    assert info.value is error


def test_nan_values_pass_through():
    (g,) = fd_gradients(lambda points: (np.array([np.nan, 0, 1, 0, 0, 0]), None), [(0, 0, 0)], 0.5)
    assert math.isnan(g[0]) and g[1:] == [1.0, 0.0]
