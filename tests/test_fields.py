import math

import numpy as np
import pytest

import voxtrel
from voxtrel import fields as vf
from sample_fields import central_differences

# Every ready field and combinator, built to have surfaces inside [-1.5, 1.5]^3.
FIELDS = {
    "sphere": vf.sphere(0.8, center=(0.1, -0.2, 0.3)),
    "box": vf.box((0.9, 0.5, 0.3), center=(0.1, 0.0, -0.1)),
    "rounded_box": vf.rounded_box((0.9, 0.5, 0.3), 0.2),
    "torus": vf.torus(0.8, 0.25, center=(0.0, 0.1, 0.0)),
    "capsule": vf.capsule((-0.5, -0.2, 0.1), (0.6, 0.3, -0.2), 0.3),
    "plane": vf.plane((1.0, 2.0, -2.0), 0.3),
    "gyroid": vf.gyroid(period=1.3, offset=0.2),
    "union": vf.sphere(0.6) | vf.box((0.3, 0.9, 0.3)),
    "intersection": vf.sphere(0.9) & vf.torus(0.7, 0.3),
    "difference": vf.box((0.8, 0.8, 0.8)) - vf.sphere(0.5, center=(0.8, 0.8, 0.8)),
    "smooth_union": vf.smooth_union(vf.sphere(0.5, center=(-0.4, 0, 0)), vf.sphere(0.5, center=(0.4, 0, 0)), 0.3),
    "translate": vf.torus(0.6, 0.2).translate((0.2, -0.1, 0.3)),
    "scale": vf.capsule(radius=0.3).scale(1.7),
    "negate": -vf.sphere(0.7),
}


@pytest.mark.parametrize("name", FIELDS)
def test_gradient_matches_finite_differences(name):
    field = FIELDS[name]
    points = np.random.default_rng(7).uniform(-1.5, 1.5, size=(400, 3))
    values, gradients = field(points)
    assert values.dtype == np.float64 and values.shape == (400,) and values.flags.c_contiguous
    assert gradients.dtype == np.float64 and gradients.shape == (400, 3)
    np.testing.assert_allclose(gradients, central_differences(field, points), atol=2e-5)


# Hand-computed values: (field, point, value).
KNOWN_VALUES = [
    (vf.sphere(2.0, center=(1, 0, 0)), (1, 0, 3), 1.0),
    (vf.box((1, 1, 1)), (2, 2, 2), math.sqrt(3)),  # nearest point is a corner
    (vf.box((1, 1, 1)), (3, 0.5, 0), 2.0),  # nearest point on a face
    (vf.box((1, 2, 3)), (0, 0, 0), -1.0),  # inside: nearest face
    (vf.rounded_box((1, 1, 1), 0.5), (2, 2, 0), math.hypot(1.5, 1.5) - 0.5),
    (vf.torus(2.0, 0.5), (0, 3, 0), 0.5),
    (vf.torus(2.0, 0.5), (0, 0, 0), 1.5),
    (vf.capsule((0, 0, 0), (0, 0, 2), 0.5), (0, 0, 4), 1.5),  # beyond an end
    (vf.capsule((0, 0, 0), (0, 0, 2), 0.5), (1, 0, 1), 0.5),  # beside the segment
    (vf.plane((0, 0, 2), 1.0), (5, 5, 3), 2.0),
    (vf.gyroid(period=2 * math.pi), (math.pi / 2, 0, 0), 1.0),  # sin(x)cos(y)
    (vf.sphere(1.0) | vf.sphere(1.0, center=(3, 0, 0)), (2.5, 0, 0), -0.5),
    (vf.sphere(1.0) & vf.sphere(1.0, center=(1, 0, 0)), (0, 0, 0), 0.0),
    (vf.box((1, 1, 1)) - vf.sphere(0.5), (0, 0, 0), 0.5),
    (vf.sphere(1.0).translate((0, 5, 0)).scale(2.0), (0, 10, 3), 1.0),
    (-vf.sphere(1.0), (0, 0, 3), -2.0),
]


@pytest.mark.parametrize("field, point, expected", KNOWN_VALUES)
def test_known_values(field, point, expected):
    values, _ = field(np.array([point], dtype=np.float64))
    assert values[0] == pytest.approx(expected, abs=1e-12)


def test_smooth_union_blends_only_near_the_seam():
    a, b = vf.sphere(1.0, center=(-1.2, 0, 0)), vf.sphere(1.0, center=(1.2, 0, 0))
    k = 0.4
    blended, plain = vf.smooth_union(a, b, k), a | b
    points = np.random.default_rng(3).uniform(-2.5, 2.5, size=(2000, 3))
    va, vb = a(points)[0], b(points)[0]
    smooth_values, plain_values = blended(points)[0], plain(points)[0]
    assert np.all(smooth_values <= plain_values + 1e-12)
    far = np.abs(va - vb) >= k
    np.testing.assert_array_equal(smooth_values[far], plain_values[far])
    # At the midpoint both inputs are equal and the fillet lowers the value by k/4.
    assert blended(np.zeros((1, 3)))[0][0] == pytest.approx(0.2 - k / 4)


def test_combinators_accept_plain_callables_and_pass_on_missing_gradients():
    def slab(points):
        return np.abs(points[:, 2]) - 0.2, None

    combined = vf.sphere(1.0) & slab
    points = np.array([[0.0, 0.0, 0.5], [0.0, 0.0, 0.0], [2.0, 0.0, 0.0]])
    values, gradients = combined(points)
    np.testing.assert_allclose(values, [0.3, -0.2, 1.0])
    assert gradients is None
    with pytest.raises(TypeError, match="callable"):
        vf.union(vf.sphere(), 3.0)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: vf.sphere(-1.0), "radius"),
        (lambda: vf.box((1, 0, 1)), "half_size"),
        (lambda: vf.rounded_box((1, 0.2, 1), 0.3), "exceeds"),
        (lambda: vf.plane((0, 0, 0)), "zero vector"),
        (lambda: vf.translate(vf.sphere(), (1, 2)), "3 components"),
        (lambda: vf.sphere()(np.zeros((4, 2))), r"shape \(N, 3\)"),
    ],
)
def test_bad_parameters_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_fields_obey_the_native_batch_contract():
    points = [(0.0, 0.0, 0.0), (1.0, 0.5, -0.5), (2.0, 0.0, 0.0)]
    field = FIELDS["difference"]
    values, has_gradients, count = voxtrel.test_batch_eval(field, points)
    assert has_gradients and count == 3
    np.testing.assert_array_equal(values, field(np.array(points))[0])


def mesh_volume(vertices, faces):
    a, b, c = (vertices[faces[:, i]] for i in range(3))
    return np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0


def test_csg_part_meshes_closed_outward_and_with_the_right_volume():
    # A cube of edge 1.6 with a ball of radius 0.5 cut from one corner: one eighth
    # of the ball goes.
    part = vf.box((0.8, 0.8, 0.8)) - vf.sphere(0.5, center=(0.8, 0.8, 0.8))
    vertices, faces = voxtrel.extract_mesh(part, (-1, -1, -1), (1, 1, 1), 3, 5)
    expected = 1.6**3 - (4 / 3 * math.pi * 0.5**3) / 8
    # Positive volume means the triangles run counter-clockwise seen from outside.
    assert mesh_volume(vertices, faces) == pytest.approx(expected, rel=0.01)
    edges = np.sort(faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    _, counts = np.unique(edges, axis=0, return_counts=True)
    assert np.all(counts == 2)
    assert np.max(np.abs(part(vertices)[0])) < 0.01
