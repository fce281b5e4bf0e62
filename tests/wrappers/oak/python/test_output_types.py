import gc
import json

import numpy as np
import pytest

import murvex
import _murvex_testing as testing


@pytest.fixture
def camera():
    return testing.pinhole(500, 500, 320, 240, 640, 480)


@pytest.fixture
def output(camera):
    return testing.vioOutput([camera], trailLength=3)


def test_intrinsic_matrix(camera):
    k = camera.getIntrinsicMatrix()
    assert k.dtype == np.float64 and k.shape == (3, 3)
    np.testing.assert_array_equal(k, [[500, 0, 320], [0, 500, 240], [0, 0, 1]])


def test_projection_matrix_example(camera):
    p = camera.getProjectionMatrixOpenGL(1, 3)
    assert p.dtype == np.float64 and p.shape == (4, 4)
    np.testing.assert_allclose(p, [[1.5625, 0, 0, 0], [0, -2.0833333333333335, 0, 0],
                                   [0, 0, 2, -3], [0, 0, 1, 0]], rtol=1e-15, atol=1e-15)


def test_projection_clip_distances_pass_through_single_precision(camera):
    near, far = float(np.float32(0.1)), 100.0
    assert near == 0.10000000149011612
    p = camera.getProjectionMatrixOpenGL(0.1, 100.0)
    assert p[2, 2] == (far + near) / (far - near)
    assert p[2, 3] == -2 * far * near / (far - near)


def test_output_fields(output):
    assert output.status == murvex.TrackingStatus.TRACKING
    assert (output.pose.time, output.pose.position.z, output.pose.orientation.w) == (5.0, 3.0, 1.0)
    assert (output.velocity.x, output.angularVelocity.z, output.tag) == (0.5, 0.03, 7)
    for covariance in (output.positionCovariance, output.velocityCovariance):
        assert isinstance(covariance, np.ndarray)
        assert covariance.shape == (3, 3) and covariance.dtype == np.float64
    np.testing.assert_array_equal(output.positionCovariance,
                                  [[1, 0.1, 0.2], [0.1, 2, 0.3], [0.2, 0.3, 3]])
    assert output.globalPose is None
    assert not hasattr(output, "acceleration")


def test_every_matrix_read_is_a_new_array(output):
    output.positionCovariance[0, 0] = 99
    assert output.positionCovariance[0, 0] == 1
    assert output.positionCovariance is not output.positionCovariance


def test_pose_trail_is_a_new_list_each_read(camera, output):
    first, second = output.poseTrail, output.poseTrail
    assert first is not second
    assert [p.time for p in first] == [p.time for p in second] == [5.0, 4.9, 4.8]
    assert [p.position.x for p in first] == [0, 1, 2]
    assert testing.vioOutput([camera]).poseTrail == []


@pytest.mark.parametrize("read", [
    lambda o: o.pose.position, lambda o: o.pose.orientation, lambda o: o.velocity,
    lambda o: o.angularVelocity, lambda o: o.poseTrail[0].position,
])
def test_writes_through_members_never_change_the_published_output(output, read):
    before = output.asJson()
    value = read(output)
    value.x = 123.0
    assert value.x == 123.0  # a private copy
    assert read(output).x != 123.0
    assert output.asJson() == before


def test_pose_kept_after_the_output_is_gone(camera):
    output = testing.vioOutput([camera])
    pose = output.pose
    del output
    gc.collect()
    assert (pose.time, pose.position.y) == (5.0, 2.0)


def test_properties_are_read_only(output):
    for name, value in [("tag", 1), ("pose", output.pose), ("status", murvex.TrackingStatus.INIT)]:
        with pytest.raises(AttributeError):
            setattr(output, name, value)


def test_camera_pose_of_each_camera(camera):
    output = testing.vioOutput([camera, testing.pinhole(400, 410, 300, 200, 600, 400)])
    second = output.getCameraPose(1)
    assert isinstance(second, murvex.CameraPose)
    assert second.pose.time == 5.0
    assert (second.getPosition().x, second.getPosition().y) == pytest.approx((1.1, 2.0))
    assert second.camera.getIntrinsicMatrix()[0, 0] == 400
    c2w, w2c = second.getCameraToWorldMatrix(), second.getWorldToCameraMatrix()
    assert c2w.shape == w2c.shape == (4, 4) and c2w.dtype == np.float64
    np.testing.assert_allclose(c2w @ w2c, np.eye(4), atol=1e-12)
    np.testing.assert_allclose(c2w[:3, 3], [1.1, 2, 3])


@pytest.mark.parametrize("index", [1, -1, 2**31 - 1])
def test_camera_pose_index_outside_the_cameras(output, index):
    before = output.asJson()
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        output.getCameraPose(index)
    assert output.asJson() == before


@pytest.mark.parametrize("index", [0.0, "0", None, 2**31])
def test_camera_pose_index_that_does_not_convert(output, index):
    with pytest.raises(TypeError):
        output.getCameraPose(index)


def test_as_json_parses(output):
    text = output.asJson()
    assert isinstance(text, str)
    assert json.loads(text)["time"] == 5.0


@pytest.mark.parametrize("cls", ["GnssVioOutput", "Camera", "CameraPose", "VioOutput"])
def test_output_classes_cannot_be_made_from_python(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(murvex, cls)()


def test_gnss_output(camera):
    output = testing.vioOutput([camera], withGnss=True)
    gnss = output.globalPose
    assert isinstance(gnss, murvex.GnssVioOutput)
    assert gnss.enuPositionCovariance == [[4, 0, 0], [0, 4, 0], [0, 0, 4]]
    assert gnss.velocityCovariance[2] == [0, 0, 0.5]
    assert (gnss.velocity.x, gnss.velocity.z) == (1, 3)
    assert gnss.coordinates.altitude == pytest.approx(35.0)
    pose = gnss.getEnuCameraPose(0, murvex.WgsCoordinates())
    assert isinstance(pose, murvex.CameraPose) and pose.pose.time == 5.0
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        gnss.getEnuCameraPose(1, murvex.WgsCoordinates())
    with pytest.raises(TypeError):
        gnss.getEnuCameraPose(0, (60.0, 25.0, 30.0))


def test_gnss_output_outlives_the_output_that_carried_it(camera):
    output = testing.vioOutput([camera], withGnss=True)
    origin = murvex.WgsCoordinates()
    origin.latitude, origin.longitude, origin.altitude = 60.0, 25.0, 30.0
    gnss = output.globalPose
    expected = gnss.getEnuCameraPose(0, origin).getPosition()
    del output
    gc.collect()
    position = gnss.getEnuCameraPose(0, origin).getPosition()
    assert (position.x, position.y, position.z) == (expected.x, expected.y, expected.z)
    assert (position.x, position.y, position.z) == pytest.approx((100, 200, 5))
