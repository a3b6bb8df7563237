"""Economical projection stops at the precision of the values the field returns."""

import numpy as np
import pytest

import voxtrel

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
DEPTH = 7
CELL = 2.0 / 2**DEPTH


def softplus(z):
    return np.maximum(z, 0) + np.log1p(np.exp(-np.abs(z)))


class TinyNetwork:
    """A seeded MLP (positional encoding, two softplus layers) added to a sphere's
    distance, computed entirely in `dtype`; with `gradients`, reverse-mode
    gradients in the same type. Its level set is a wobbly closed surface."""

    def __init__(self, dtype=np.float32, gradients=False, seed=3):
        rng = np.random.default_rng(seed)
        self.dtype, self.gradients = dtype, gradients
        self.W = [rng.normal(size=(15, 16)) * 0.5, rng.normal(size=(16, 16)) * 0.3, rng.normal(size=(16, 1)) * 0.05]
        self.W = [w.astype(dtype) for w in self.W]
        self.b = [rng.normal(size=16).astype(dtype) * 0.1, np.zeros(16, dtype), np.zeros(1, dtype)]

    def __call__(self, points):
        x = points.astype(self.dtype)
        feats, dfeats = [x], [np.ones_like(x)]
        for k in range(2):
            w = self.dtype(np.pi * 2**k)
            feats += [np.sin(w * x), np.cos(w * x)]
            dfeats += [w * np.cos(w * x), -w * np.sin(w * x)]
        h = np.concatenate(feats, axis=1)
        z0 = h @ self.W[0] + self.b[0]
        z1 = softplus(z0) @ self.W[1] + self.b[1]
        r = np.sqrt((x * x).sum(axis=1))
        values = r - self.dtype(0.6) + (softplus(z1) @ self.W[2] + self.b[2])[:, 0]
        if not self.gradients:
            return values
        sig = lambda z: 1 / (1 + np.exp(-z))  # noqa: E731
        g = (self.W[2][:, 0] * sig(z1)) @ self.W[1].T
        g = (g * sig(z0)) @ self.W[0].T
        g = (g * np.concatenate(dfeats, axis=1)).reshape(len(x), -1, 3).sum(axis=1)
        return values, g + x / np.maximum(r, self.dtype(1e-12))[:, None]


@pytest.mark.parametrize("gradients", [False, True], ids=["values", "gradients"])
def test_a_float32_network_is_projected_in_few_points_onto_its_level_set(gradients):
    net = TinyNetwork(np.float32, gradients)
    mesh = voxtrel.mesh(net, *BOX, max_depth=DEPTH, normals=False)
    vertices = len(mesh.vertices)
    assert mesh.is_watertight
    assert mesh.stats["stage_points"]["projection"] <= 3 * vertices
    # On the level set as the network gives it, and as its float64 twin does.
    assert np.abs(net(mesh.vertices) if not gradients else net(mesh.vertices)[0]).max() <= 1e-3 * CELL
    twin = TinyNetwork(np.float64, False)
    assert np.abs(twin(mesh.vertices)).max() <= 1e-3 * CELL


@pytest.mark.parametrize("gradients", [False, True], ids=["values", "gradients"])
def test_the_same_network_in_float64_keeps_vertices_at_rounding(gradients):
    net = TinyNetwork(np.float64, gradients)
    mesh = voxtrel.mesh(net, *BOX, max_depth=DEPTH, normals=False)
    values = net(mesh.vertices) if not gradients else net(mesh.vertices)[0]
    assert np.abs(values).max() <= 1e-9 * CELL
    assert mesh.is_watertight


def test_float32_values_take_fewer_projection_points_than_float64_would_need_at_their_noise():
    # The float32 network's values are its float64 twin's plus rounding: the
    # stopping rule must see that rather than chase the noise.
    noisy = TinyNetwork(np.float32, False)
    exact = TinyNetwork(np.float64, False)
    meshes = [voxtrel.mesh(f, *BOX, max_depth=DEPTH, normals=False) for f in (noisy, exact)]
    per_vertex = [m.stats["stage_points"]["projection"] / len(m.vertices) for m in meshes]
    assert per_vertex[0] <= per_vertex[1] + 0.25


def test_integer_values_stop_within_a_few_units():
    # Values in whole steps cannot tell the level set finer than a unit: the
    # search stops within sixteen roundings of half a unit (where its value
    # stops decreasing) instead of chasing a finer value, a cell's worth of
    # units away from where it started.
    net = TinyNetwork(np.float64, False)
    stepped = lambda p: np.round(net(p) * 1000).astype(np.int32)  # noqa: E731
    mesh = voxtrel.mesh(stepped, *BOX, max_depth=5, normals=False)
    assert np.abs(stepped(mesh.vertices)).max() <= 8
    assert mesh.is_watertight


@pytest.mark.parametrize("gradients", [False, True], ids=["values", "gradients"])
def test_float32_box_keeps_its_corners_and_edges(gradients):
    # A box rotated off the lattice, its distance rounded to float32: the
    # corners stay sharp as with the float64 distance, and the vertices on its
    # edges stay on the level set.
    from voxtrel import fields

    box = fields.box((0.55, 0.45, 0.35))
    turn = np.array([[0.8, -0.6, 0.0], [0.6, 0.8, 0.0], [0.0, 0.0, 1.0]])

    def rotated(dtype):
        def field(points):
            values, grads = box(points @ turn)
            if not gradients:
                return values.astype(dtype)
            return values.astype(dtype), (grads @ turn.T).astype(dtype)

        return field

    corners = np.array([[x, y, z] for x in (-0.55, 0.55) for y in (-0.45, 0.45) for z in (-0.35, 0.35)]) @ turn.T
    nearest = []
    for dtype in (np.float32, np.float64):
        mesh = voxtrel.mesh(rotated(dtype), *BOX, max_depth=DEPTH, normals=False)
        distances = np.linalg.norm(mesh.vertices[None, :, :] - corners[:, None, :], axis=2)
        nearest.append(np.min(distances, axis=1))
        assert np.abs(box(mesh.vertices @ turn)[0]).max() <= 1e-3 * CELL
        assert mesh.stats["stage_points"]["projection"] <= 3 * len(mesh.vertices)
        assert mesh.is_watertight
    # Sharp corners in float32.
    assert np.max(nearest[0]) < 0.01 * CELL


TURN_Z = np.array([[0.8, -0.6, 0.0], [0.6, 0.8, 0.0], [0.0, 0.0, 1.0]])
TURN_X = np.array([[1.0, 0.0, 0.0], [0.0, 0.8, -0.6], [0.0, 0.6, 0.8]])


@pytest.mark.parametrize(
    "half, turn, centre",
    [
        # A 3-4-5 turn about z puts lattice points exactly on a face, one of
        # them beside each of four corners.
        ((0.55, 0.45, 0.35), TURN_Z, (0.0, 0.0, 0.0)),
        # The same about x, the box moved by a cell.
        ((0.35, 0.55, 0.45), TURN_X, (0.0, CELL, 0.0)),
        # Those lattice points a hair outside the face: values near the
        # level, not at it.
        ((0.55 - 1e-9, 0.45, 0.35), TURN_Z, (0.0, 0.0, 0.0)),
        # Every face on a lattice plane, every corner on a lattice point.
        ((0.5, 0.375, 0.25), np.eye(3), (0.0, 0.0, 0.0)),
    ],
    ids=["turned-z", "turned-x-moved", "face-a-hair-in", "on-lattice-planes"],
)
def test_values_only_box_corners_on_lattice_points_stay_sharp(half, turn, centre):
    # The corner's vertex is placed on the corner; projecting it must not
    # search a segment to a cell corner on the level set, which runs along a
    # face at the level and ends at that lattice point, half a cell or more
    # from the corner.
    from voxtrel import fields

    box = fields.box(half)
    c = np.asarray(centre)
    corners = np.array([[x, y, z] for x in (-half[0], half[0]) for y in (-half[1], half[1])
                        for z in (-half[2], half[2])]) @ turn.T + c
    mesh = voxtrel.mesh(lambda p: box((p - c) @ turn)[0], *BOX, max_depth=DEPTH, normals=False)
    nearest = np.min(np.linalg.norm(mesh.vertices[None, :, :] - corners[:, None, :], axis=2), axis=1)
    assert np.max(nearest) < 0.01 * CELL
    assert np.abs(box((mesh.vertices - c) @ turn)[0]).max() <= 1e-9 * CELL
    assert mesh.is_watertight
