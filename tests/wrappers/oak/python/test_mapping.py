import importlib

import numpy as np
import pytest

import murvex
import _murvex_testing as testing

mapping = murvex.mapping


def test_submodule_is_importable_and_holds_its_classes_in_order():
    assert importlib.import_module("murvex.mapping") is mapping
    assert mapping.__doc__ is None
    names = ["MapperOutput", "Map", "KeyFrame", "Mesh", "FrameSet", "Frame", "PointCloud"]
    for name in names:
        cls = getattr(mapping, name)
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()
    assert mapping.Frame is not murvex.Frame
    # Classes of the main module come first, so signatures show their Python names.
    assert "-> murvex.Vector3f" in mapping.PointCloud.getPosition.__doc__


def vector(v):
    return [v.x, v.y, v.z]


@pytest.mark.parametrize("colors", ["rgb", "gray"])
def test_point_cloud_arrays_equal_the_element_getters(colors):
    cloud = testing.pointCloud(1000, True, colors)
    assert (cloud.size(), cloud.empty(), cloud.hasNormals(), cloud.hasColors()) == (1000, False, True, True)
    positions, normals, rgb = cloud.getPositionData(), cloud.getNormalData(), cloud.getRGB24Data()
    assert (positions.shape, positions.dtype) == ((1000, 3), np.float32)
    assert (normals.shape, normals.dtype) == ((1000, 3), np.float32)
    assert (rgb.shape, rgb.dtype) == ((1000, 3), np.uint8)
    assert positions.flags.c_contiguous and positions.flags.owndata
    for i in (0, 1, 517, 999):
        assert positions[i].tolist() == vector(cloud.getPosition(i))
        assert normals[i].tolist() == vector(cloud.getNormal(i))
        assert rgb[i].tolist() == cloud.getRGB24(i)
    value = (3 * np.arange(1000)) % 256
    expected = np.stack([value] * 3, axis=1) + ([0, 1, 2] if colors == "rgb" else 0)
    np.testing.assert_array_equal(rgb, expected % 256)


def test_arrays_are_independent_copies_that_outlive_the_cloud():
    cloud = testing.pointCloud(4, False, "rgb")
    positions = cloud.getPositionData()
    positions[:] = 42
    assert cloud.getPositionData()[1].tolist() == [0.125, 0.25, -0.125]
    kept = cloud.getRGB24Data()
    del cloud
    assert kept[3].tolist() == [9, 10, 11]


def test_absent_data_gives_zero_arrays_of_the_full_shape():
    cloud = testing.pointCloud(5, False, "none")
    assert not cloud.hasNormals() and not cloud.hasColors()
    for array, dtype in ((cloud.getNormalData(), np.float32), (cloud.getRGB24Data(), np.uint8)):
        assert (array.shape, array.dtype) == ((5, 3), dtype)
        assert not array.any()
    empty = testing.pointCloud(0, True, "rgb")
    assert (empty.size(), empty.empty()) == (0, True)
    for array in (empty.getPositionData(), empty.getNormalData(), empty.getRGB24Data()):
        assert array.shape == (0, 3)


def test_point_index_errors():
    cloud = testing.pointCloud(3, False, "gray")
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        cloud.getPosition(3)
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        cloud.getNormal(0)
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        cloud.getRGB24(3)
    for bad in ((-1,), (1.0,), (), (0, 1)):
        with pytest.raises(TypeError):
            cloud.getPosition(*bad)


@pytest.mark.parametrize("with_normals", [True, False])
def test_mesh_arrays(with_normals):
    mesh = testing.mesh(4, with_normals)
    assert (mesh.empty(), mesh.vertexCount(), mesh.faceCount()) == (False, 6, 4)
    assert mesh.hasNormals() == with_normals
    assert mesh.normalCount() == (4 if with_normals else 0)
    positions, faces = mesh.getPositionData(), mesh.getFaceVertices()
    assert (positions.shape, positions.dtype) == ((6, 3), np.float32)
    assert positions[3].tolist() == [1.5, 1.0, 1.0]
    assert (faces.shape, faces.dtype) == ((4, 3), np.uint32)
    np.testing.assert_array_equal(faces, [[i, i + 1, i + 2] for i in range(4)])
    normals, face_normals = mesh.getNormalData(), mesh.getFaceNormals()
    assert normals.dtype == np.float32 and face_normals.dtype == np.uint32
    assert face_normals.shape == (4, 3)
    if with_normals:
        assert normals.shape == (4, 3)
        np.testing.assert_array_equal(normals[:, 2], [1, -1, 1, -1])
        np.testing.assert_array_equal(face_normals, [[i] * 3 for i in range(4)])
    else:
        assert normals.shape == (0, 3)
        assert not face_normals.any()


def test_empty_mesh():
    mesh = testing.mesh(0, False)
    assert (mesh.empty(), mesh.vertexCount(), mesh.faceCount()) == (True, 0, 0)
    for array in (mesh.getPositionData(), mesh.getNormalData(), mesh.getFaceVertices(), mesh.getFaceNormals()):
        assert array.shape == (0, 3)


@pytest.mark.parametrize(
    "native, listed",
    [
        ([9, 4, 2], [2, 4, 9]),
        ([3, 11, 7], [3, 7, 11]),
        ([], []),
    ],
)
def test_updated_key_frames_are_listed_in_ascending_order(native, listed):
    output = testing.mapperOutput(native)
    ids = output.updatedKeyFrames
    assert ids == listed and all(isinstance(i, int) for i in ids)
    # A new list on every read: changing one leaves the output as it was.
    ids.append(100)
    assert output.updatedKeyFrames == listed
