import gc

import numpy as np
import pytest

import murvex
import _murvex_testing as testing

CF = murvex.ColorFormat

# format, channels (0: two dimensions), dtype
LAYOUTS = [(CF.GRAY, 0, np.uint8), (CF.RGB, 3, np.uint8), (CF.RGBA, 4, np.uint8),
           (CF.GRAY16, 0, np.uint16)]


def expected_pixels(width, height, channels, dtype):
    """The helper's pattern: byte b of row y is (31 y + 7 b) mod 256."""
    row_bytes = width * max(channels, 1) * np.dtype(dtype).itemsize
    y, b = np.mgrid[0:height, 0:row_bytes]
    rows = ((31 * y + 7 * b) % 256).astype(np.uint8)
    shape = (height, width, channels) if channels else (height, width)
    return np.ascontiguousarray(rows).view(dtype).reshape(shape)


@pytest.mark.parametrize("color_format, channels, dtype", LAYOUTS)
@pytest.mark.parametrize("row_padding", [0, 6])
def test_to_array_layout_and_pixels(color_format, channels, dtype, row_padding):
    width, height = 5, 3
    bitmap = testing.bitmap(width, height, color_format.value, row_padding)
    assert bitmap.getColorFormat() == color_format
    assert (bitmap.getWidth(), bitmap.getHeight()) == (width, height)
    array = bitmap.toArray()
    assert array.dtype == dtype
    assert array.shape == ((height, width, channels) if channels else (height, width))
    assert array.flags.c_contiguous and array.flags.owndata
    np.testing.assert_array_equal(array, expected_pixels(width, height, channels, dtype))


def test_rgb_element_is_byte_c_of_pixel_x_y():
    array = testing.bitmap(640, 480, CF.RGB.value).toArray()
    assert array.shape == (480, 640, 3)
    y, x, c = 17, 601, 2
    assert array[y, x, c] == (31 * y + 7 * (3 * x + c)) % 256


@pytest.mark.parametrize("color_format, shape", [
    (CF.GRAY, (0, 0)), (CF.RGB, (0, 0, 3)), (CF.RGBA, (0, 0, 4)), (CF.GRAY16, (0, 0)),
])
def test_bitmap_without_pixels_gives_an_empty_array(color_format, shape):
    array = testing.bitmap(0, 0, color_format.value).toArray()
    assert array.shape == shape


def test_array_is_an_independent_copy():
    bitmap = testing.bitmap(4, 2, CF.GRAY16.value)
    first = bitmap.toArray()
    first[:] = 0
    second = bitmap.toArray()
    np.testing.assert_array_equal(second, expected_pixels(4, 2, 0, np.uint16))
    testing.fillBitmap(bitmap, 3)
    np.testing.assert_array_equal(second, expected_pixels(4, 2, 0, np.uint16))
    np.testing.assert_array_equal(bitmap.toArray(), np.full((2, 4), 3, np.uint16))
    del bitmap
    gc.collect()
    assert second.sum() == expected_pixels(4, 2, 0, np.uint16).sum()


def test_unsupported_format_is_reported(capfd):
    bitmap = testing.bitmap(2, 2, 8)  # one-channel float
    assert bitmap.getColorFormat().name == "???" and bitmap.getColorFormat().value == 8
    with pytest.raises(RuntimeError, match="^Murvex Unsupported color format: 8$"):
        bitmap.toArray()
    assert capfd.readouterr().err == "Murvex ERROR: Unsupported color format: 8\n"


def test_bitmap_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        murvex.Bitmap()
    with pytest.raises(TypeError):
        murvex.Bitmap.toArray(None)


@pytest.fixture
def camera_pose():
    output = testing.vioOutput([testing.pinhole(500, 500, 320, 240, 640, 480)] * 2)
    return output.getCameraPose(1)


def test_frame_members(camera_pose):
    frame = testing.frame(1, camera_pose, testing.bitmap(4, 3, CF.RGB.value))
    assert frame.index == 1
    assert frame.cameraPose.getPosition().x == pytest.approx(1.1)
    assert type(frame.image) is murvex.Bitmap
    assert frame.image.getColorFormat() == CF.RGB


def test_frame_without_image_still_has_its_pose(camera_pose):
    frame = testing.frame(0, camera_pose, None)
    assert frame.image is None
    assert frame.cameraPose.pose.time == 5.0


def test_frame_is_not_changed_through_python(camera_pose):
    frame = testing.frame(0, camera_pose, None)
    for name, value in [("index", 2), ("image", None), ("cameraPose", camera_pose)]:
        with pytest.raises(AttributeError):
            setattr(frame, name, value)
    frame.cameraPose.pose.position.x = 50.0
    assert frame.cameraPose.pose.position.x == pytest.approx(1.1)
    with pytest.raises(TypeError):
        murvex.Frame()


def test_image_and_array_outlive_the_frame(camera_pose):
    frame = testing.frame(0, camera_pose, testing.bitmap(3, 2, CF.GRAY.value))
    frames = [frame]
    image = frame.image
    del frame, frames
    gc.collect()
    array = image.toArray()
    del image
    gc.collect()
    np.testing.assert_array_equal(array, expected_pixels(3, 2, 0, np.uint8))
