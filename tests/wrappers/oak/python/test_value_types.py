import copy
import pickle

import numpy as np
import pytest

import murvex

TS = murvex.TrackingStatus
CF = murvex.ColorFormat


@pytest.mark.parametrize("member, name, value", [
    (TS.INIT, "INIT", 0), (TS.TRACKING, "TRACKING", 1), (TS.LOST_TRACKING, "LOST_TRACKING", 2),
    (CF.NONE, "NONE", 0), (CF.GRAY, "GRAY", 1), (CF.RGB, "RGB", 2), (CF.RGBA, "RGBA", 3),
    (CF.GRAY16, "GRAY16", 7),
])
def test_enumeration_members(member, name, value):
    enum = type(member)
    assert member.name == name
    assert member.value == value and int(member) == value and member.__index__() == value
    assert enum(value) == member
    assert str(member) == f"{enum.__name__}.{name}"
    assert repr(member) == f"<{enum.__name__}.{name}: {value}>"
    assert pickle.loads(pickle.dumps(member)) == member
    assert copy.copy(member) == member and hash(copy.deepcopy(member)) == hash(member)


def test_enumerations_list_only_their_public_members():
    assert list(TS.__members__) == ["INIT", "TRACKING", "LOST_TRACKING"]
    assert list(CF.__members__) == ["NONE", "GRAY", "RGB", "RGBA", "GRAY16"]


@pytest.mark.parametrize("a, b", [
    (CF.RGB, 2), (TS.TRACKING, 1), (TS.INIT, CF.NONE), (TS.INIT, TS.TRACKING),
])
def test_members_equal_only_the_same_member(a, b):
    assert a != b and not (a == b)


@pytest.mark.parametrize("operation", [
    lambda: TS.INIT < TS.TRACKING, lambda: CF.GRAY | CF.RGB, lambda: CF.GRAY + 1, lambda: -TS.INIT,
])
def test_enumerations_have_no_ordering_or_arithmetic(operation):
    with pytest.raises(TypeError):
        operation()


@pytest.mark.parametrize("enum, value", [(TS, 7), (CF, 4), (CF, 8)])
def test_values_without_a_member_convert_with_an_unknown_name(enum, value):
    member = enum(value)
    assert member.name == "???" and member.value == value


def test_vectors_construct_with_zeros_or_three_numbers():
    assert (murvex.Vector3d().x, murvex.Vector3d().y, murvex.Vector3d().z) == (0.0, 0.0, 0.0)
    v = murvex.Vector3d(1, 2, 3)  # integers are accepted
    assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0) and isinstance(v.z, float)
    assert murvex.Vector3f().z == 0.0


def test_vector3f_stores_single_precision():
    assert murvex.Vector3f(0.1, 0, 0).x == 0.10000000149011612
    assert murvex.Vector3d(0.1, 0, 0).x == 0.1
    f = murvex.Vector3f()
    f.y = 0.1
    assert f.y == 0.10000000149011612


@pytest.mark.parametrize("make", [
    lambda: murvex.Vector3d("1", 2, 3),
    lambda: murvex.Vector3d(1, 2),
    lambda: murvex.Vector3d(x=1, y=2, z=3),  # positional only
    lambda: murvex.Vector3f(None, 0, 0),
])
def test_vector_arguments_that_do_not_convert(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("cls", ["Quaternion", "Pose"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^murvex.{cls}: No constructor defined!$"):
        getattr(murvex, cls)()


def test_wgs_coordinates_read_and_write():
    c = murvex.WgsCoordinates()
    assert (c.latitude, c.longitude, c.altitude) == (0.0, 0.0, 0.0)
    c.latitude, c.longitude, c.altitude = 60.5, 24, -3
    assert (c.latitude, c.longitude, c.altitude) == (60.5, 24.0, -3.0)


def test_pose_from_identity():
    pose = murvex.Pose.fromMatrix(1.5, np.eye(4))
    assert pose.time == 1.5
    assert (pose.position.x, pose.position.y, pose.position.z) == (0, 0, 0)
    q = pose.orientation
    assert (q.x, q.y, q.z, q.w) == (0, 0, 0, 1)
    m = pose.asMatrix()
    assert m.dtype == np.float64 and m.shape == (4, 4)
    assert np.array_equal(m, np.eye(4))


def rotation_translation(last_row=(0, 0, 0, 1)):
    a, b = 0.3, -1.1
    rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    m = np.eye(4)
    m[:3, :3] = rz @ rx
    m[:3, 3] = [1.0, -2.0, 0.5]
    m[3] = last_row
    return m


@pytest.mark.parametrize("matrix", [
    rotation_translation(),
    rotation_translation().tolist(),
    tuple(tuple(row) for row in rotation_translation()),
])
def test_pose_matrix_round_trip(matrix):
    np.testing.assert_allclose(murvex.Pose.fromMatrix(0, matrix).asMatrix(),
                               rotation_translation(), atol=1e-12)


def test_pose_ignores_the_last_row():
    pose = murvex.Pose.fromMatrix(0, rotation_translation(last_row=(5, 6, 7, 8)))
    np.testing.assert_array_equal(pose.asMatrix()[3], [0, 0, 0, 1])


def test_each_as_matrix_is_a_new_array():
    pose = murvex.Pose.fromMatrix(0, np.eye(4))
    m = pose.asMatrix()
    m[0, 3] = 9
    assert pose.position.x == 0 and pose.asMatrix()[0, 3] == 0


@pytest.mark.parametrize("matrix", [
    [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
    np.eye(5),
    [[1, 0, 0, 0]] * 3 + [[0, 0, 0]],
    None,
    "abcd",
])
def test_pose_from_a_matrix_of_the_wrong_shape(matrix):
    with pytest.raises(TypeError):
        murvex.Pose.fromMatrix(0, matrix)


def test_pose_fields_are_views():
    pose = murvex.Pose.fromMatrix(0, np.eye(4))
    pose.position.x = 5.0
    assert pose.position.x == 5.0
    view = pose.position
    pose.position = murvex.Vector3d(1, 2, 3)
    assert (view.x, view.y, view.z) == (1, 2, 3)
    orientation = pose.orientation
    del pose  # the view keeps its pose alive
    assert orientation.w == 1


@pytest.mark.parametrize("field, value", [
    ("position", (1, 2, 3)), ("position", None), ("orientation", murvex.Vector3d()),
])
def test_pose_field_of_the_wrong_class(field, value):
    pose = murvex.Pose.fromMatrix(0, rotation_translation())
    with pytest.raises(TypeError):
        setattr(pose, field, value)
    np.testing.assert_allclose(pose.asMatrix(), rotation_translation(), atol=1e-12)


@pytest.mark.parametrize("make", [
    murvex.Vector3d, murvex.Vector3f, murvex.WgsCoordinates,
    lambda: murvex.Pose.fromMatrix(0, np.eye(4)),
    lambda: murvex.Pose.fromMatrix(0, np.eye(4)).orientation,
])
def test_value_types_do_not_pickle(make):
    with pytest.raises(TypeError):
        pickle.dumps(make())
