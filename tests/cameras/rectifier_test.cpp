/*
 * Tests rectification. `StereoRectifier` builds, from two pinhole models and their IMU-to-camera
 * poses, a pair of rectified cameras and a reprojection matrix Q. The synthetic rig checks that a
 * point projects onto one row in both cameras and is recovered from its disparity, that width and
 * principal-point options reshape the cameras, and which inputs are refused. The `RealFrames`
 * fixture loads camera models and images of a recorded sequence and runs `FrameRectifier`, which
 * appends rectified frames to a `FrameSet`. Those tests check by template matching that rectified
 * rows align, that each input layout yields the expected frame count, and which errors arise from
 * missing transforms or bitmaps.
 */
#include "cameras/frame_rectifier.hpp"
#include "cameras/stereo_rectifier.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "support/euroc_micro.hpp"
#include "tracker/feature_detector.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::FrameRectifier;
using tracker::StereoRectifier;

api::CameraModelParameters pinholeParameters(double f, double cx, double cy) {
    api::CameraModelParameters c;
    // Equal focal lengths; every other model field keeps its default.
    c.fx = c.fy = f;
    c.cx = cx;
    c.cy = cy;
    return c;
}

Eigen::Matrix4d pose(const Eigen::Vector3d &axisAngle, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The vector's norm is the rotation angle; a zero vector keeps the identity, which also avoids
    // normalising a zero-length axis.
    if (axisAngle.norm() > 0) {
        m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(axisAngle.norm(), axisAngle.normalized()).toRotationMatrix();
    }
    m.topRightCorner<3, 1>() = translation;
    return m;
}

// Two cameras with different intrinsics and small rotations; their translations differ by 0.11 in
// x, so the baseline runs mostly along x.
struct Rig {
    api::CameraModelParameters first = pinholeParameters(400, 315, 242);
    api::CameraModelParameters second = pinholeParameters(410, 325, 236);
    std::vector<Eigen::Matrix4d> imuToCamera = {
        pose({0.01, -0.02, 0.005}, {0.05, 0.01, 0.0}),
        pose({-0.015, 0.03, 0.01}, {-0.06, 0.015, 0.004})};
};

TEST(StereoRectifier, PointLandsOnOneRowAndIsRecoveredFromItsDisparity) {
    const Rig rig;
    odometry::Parameters parameters;
    auto rectifier = StereoRectifier::build(640, 480, rig.first, rig.second, rig.imuToCamera, parameters);
    const auto cameras = rectifier->getCameras();
    const Eigen::Matrix4d Q = rectifier->getReprojectionMatrix();
    int checked = 0;
    for (const Eigen::Vector3d &imuPoint : {Eigen::Vector3d(0.3, -0.2, 2.0), Eigen::Vector3d(-0.5, 0.4, 3.5),
             Eigen::Vector3d(1.2, 0.6, 6.0), Eigen::Vector3d(-0.1, -0.8, 1.3)}) {
        // `homogeneous` appends 1, so the 4x4 pose applies rotation and translation, and `head<3>`
        // drops the trailing 1.
        const Eigen::Vector3d p0 = (rig.imuToCamera[0] * imuPoint.homogeneous()).head<3>();
        const Eigen::Vector3d p1 = (rig.imuToCamera[1] * imuPoint.homogeneous()).head<3>();
        Eigen::Vector2d x0, x1;
        ASSERT_TRUE(cameras[0]->rayToPixel(p0, x0));
        ASSERT_TRUE(cameras[1]->rayToPixel(p1, x1));
        // After rectification both projections share one row, to 1e-6 px.
        EXPECT_NEAR(x0.y(), x1.y(), 1e-6);
        const double d = x0.x() - x1.x();
        // Disparity is first minus second column and is positive for these points in front of the
        // rig.
        EXPECT_GT(d, 0);
        // Q maps (column, row, disparity, 1) to a homogeneous point in the first camera's frame;
        // dividing by h[3] must recover p0 to a relative error of 1e-5.
        const Eigen::Vector4d h = Q * Eigen::Vector4d(x0.x(), x0.y(), d, 1);
        EXPECT_LT((h.head<3>() / h[3] - p0).norm(), 1e-5 * p0.norm()) << imuPoint.transpose();
        ++checked;
    }
    EXPECT_EQ(checked, 4);
}

TEST(StereoRectifier, PrincipalPointShiftAndOutputWidth) {
    const Rig rig;
    odometry::Parameters plain;
    const auto base = StereoRectifier::build(640, 480, rig.first, rig.second, rig.imuToCamera, plain)->getCameras();
    odometry::Parameters shifted;
    shifted.tracker.rectifiedPrincipalPointShiftX = 0.1f;
    shifted.tracker.rectifiedWidth = 320;
    // Halving the rectified width from 640 to 320 halves the focal length and the height (480 to
    // 240). The principal point moves by 0.1 of the new focal length, to the right for camera 0
    // and to the left for camera 1; for example, base fx 400 and cx 320 become fx 200 with cx 180
    // for camera 0 and 140 for camera 1.
    const auto cams = StereoRectifier::build(640, 480, rig.first, rig.second, rig.imuToCamera, shifted)->getCameras();
    for (int i = 0; i < 2; ++i) {
        const api::CameraModelParameters b = base[i]->getParameters(), s = cams[i]->getParameters();
        EXPECT_NEAR(s.fx, 0.5 * b.fx, 1e-9);
        EXPECT_NEAR(s.cx, 0.5 * b.cx + (i == 0 ? 1 : -1) * 0.1 * s.fx, 1e-5);
        int w = 0, h = 0;
        cams[i]->getImageSize(w, h);
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
    }
}

TEST(StereoRectifier, Failures) {
    Rig rig;
    odometry::Parameters parameters;
    const std::vector<Eigen::Matrix4d> one = {rig.imuToCamera[0]};
    // With a single transform the second camera's pose is out of range.
    EXPECT_THROW(StereoRectifier::build(640, 480, rig.first, rig.second, one, parameters), std::out_of_range);
    // Identical poses give zero translation, which is refused with a specific message.
    rig.imuToCamera[1] = rig.imuToCamera[0];
    try {
        StereoRectifier::build(640, 480, rig.first, rig.second, rig.imuToCamera, parameters);
        FAIL() << "coincident cameras were accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Stereo rectifier requires non-zero translation between cameras.");
    }
}

// Frame sets of the real sequence, with camera models from its calibration.
class RealFrames : public testing::Test {
protected:
    void SetUp() override {
        // Each calibration entry yields one camera, and its transform is kept at the same index.
        for (const auto &c : test_support::eurocCameras()) {
            cameras.push_back(Camera::build(c.parameters, c.width, c.height));
            imuToCamera.push_back(c.imuToCamera);
        }
    }

    // Fills `frames` slots, alternating cameras 0 and 1 by index parity and taking image `index`
    // of the matching camera. `clear` drops whatever a previous rectification left in a reused
    // slot. Every loaded image is appended to `images`, so its first two entries are the raw pair
    // of the first load.
    void load(tracker::FrameSet &set, int frames, int index) {
        set.resize(frames);
        for (int i = 0; i < frames; ++i) {
            cv::Mat image = test_support::eurocFrame(i % 2, index);
            set.frames[i]->clear();
            set.frames[i]->bitmap = util::Bitmap::createReference(image);
            set.frames[i]->camera = cameras[i % 2];
            images.push_back(image);
        }
    }

    std::vector<std::shared_ptr<const Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<cv::Mat> images;
};

TEST_F(RealFrames, RectifiedStereoPairHasAlignedRows) {
    odometry::Parameters parameters;
    parameters.tracker.useRectification = true;
    tracker::FrameSet set;
    load(set, 2, 10);
    auto rectifier = FrameRectifier::build(set, imuToCamera, parameters);
    // `rectify` appends one rectified frame per raw frame, here at indices 2 and 3. Each records
    // its source index and that source's IMU-to-camera pose, and only the first carries a non-zero
    // reprojection matrix.
    rectifier->rectify(set, imuToCamera);
    ASSERT_EQ(set.frames.size(), 4u);
    for (int i = 2; i < 4; ++i) {
        EXPECT_TRUE(set.frames[i]->rectified);
        EXPECT_EQ(set.frames[i]->sourceFrame, i - 2);
        EXPECT_EQ(set.frames[i]->pose, imuToCamera[i - 2]);
        ASSERT_TRUE(set.frames[i]->bitmap);
    }
    EXPECT_NE(set.frames[2]->reprojection, Eigen::Matrix4d::Zero());
    EXPECT_EQ(set.frames[3]->reprojection, Eigen::Matrix4d::Zero());

    // Corners of the left rectified image are found in the right one on their own rows: the
    // best normalised correlation in a window that also allows vertical offsets.
    const cv::Mat left = set.frames[2]->bitmap->getMat(), right = set.frames[3]->bitmap->getMat();
    // For each good-features corner of `l`, a 21x21 patch is searched in `r` over a window
    // reaching 80 pixels left and 5 right, and 8 rows up and down. That gives a 86x17 score map
    // whose row 8 means no vertical offset; windows that would leave the image are skipped.
    const auto rowOffsets = [](const cv::Mat &l, const cv::Mat &r) {
        odometry::Parameters p;
        auto detector = tracker::FeatureDetector::buildGftt(l.cols, l.rows, p.tracker, nullptr, 0);
        std::vector<tracker::Feature::Point> corners;
        detector->detectNewFeatures(l, corners, {}, 0, nullptr);
        std::vector<double> offsets;
        const int half = 10, maxDisparity = 80, maxRow = 8;
        for (const auto &c : corners) {
            const int x = static_cast<int>(c.x), y = static_cast<int>(c.y);
            const cv::Rect patch(x - half, y - half, 2 * half + 1, 2 * half + 1);
            const cv::Rect search(x - half - maxDisparity, y - half - maxRow,
                2 * half + 1 + maxDisparity + 5, 2 * half + 1 + 2 * maxRow);
            if ((search & cv::Rect(0, 0, r.cols, r.rows)) != search) continue;
            cv::Mat score;
            cv::matchTemplate(r(search), l(patch), score, cv::TM_CCOEFF_NORMED);
            double best;
            cv::Point at;
            cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
            // Weak matches are dropped, and so are peaks on the first or last score row, where no
            // parabola can be fitted.
            if (best < 0.95 || at.y == 0 || at.y == score.rows - 1) continue;
            // Sub-pixel row by a parabola through the neighbouring scores.
            const float a = score.at<float>(at.y - 1, at.x), b = score.at<float>(at.y, at.x),
                        d = score.at<float>(at.y + 1, at.x);
            // The parabola's vertex lies 0.5(a - d)/(a - 2b + d) rows from the peak; for example,
            // a = 0.96, b = 0.99, d = 0.98 gives -0.01 / -0.04 = 0.25.
            offsets.push_back(std::abs(at.y - maxRow + 0.5 * (a - d) / (a - 2 * b + d)));
        }
        std::sort(offsets.begin(), offsets.end());
        return offsets;
    };
    const std::vector<double> rectifiedOffsets = rowOffsets(left, right);
    // At least 31 matches are needed; the median row offset must be under 0.3 px and the 90th
    // percentile under 1 px.
    ASSERT_GT(rectifiedOffsets.size(), 30u);
    EXPECT_LT(rectifiedOffsets[rectifiedOffsets.size() / 2], 0.3);
    EXPECT_LT(rectifiedOffsets[rectifiedOffsets.size() * 9 / 10], 1.0);
    const std::vector<double> rawOffsets = rowOffsets(images[0], images[1]);
    // The raw pair, distorted and unaligned, does not match that way.
    EXPECT_TRUE(rawOffsets.size() < rectifiedOffsets.size() / 2 || rawOffsets[rawOffsets.size() / 2] > 1.0);

    // The next frame set reuses the set-up and rewrites the added frames.
    load(set, 2, 11);
    // The rectifier built for the first set is reused; the added frames are rewritten in place, so
    // the count stays at 4.
    rectifier->rectify(set, imuToCamera);
    ASSERT_EQ(set.frames.size(), 4u);
    EXPECT_EQ(set.frames[3]->sourceFrame, 1);
}

TEST_F(RealFrames, FrameCountsOfTheLayouts) {
    struct Case {
        int inputFrames;
        bool inputRectified;
        size_t outputFrames;
    };
    // Unrectified input gains rectified frames: 1 becomes 2, 2 becomes 4 and 3 becomes 5. Input
    // already rectified gains none. The extra transform shifts camera 0's pose by 0.1 in y and
    // serves the third frame.
    for (const Case &c : {Case{1, false, 2}, Case{2, false, 4}, Case{3, false, 5}, Case{2, true, 2}}) {
        odometry::Parameters parameters;
        parameters.tracker.useRectification = !c.inputRectified;
        parameters.tracker.inputRectified = c.inputRectified;
        tracker::FrameSet set;
        load(set, c.inputFrames, 0);
        std::vector<Eigen::Matrix4d> transforms = imuToCamera;
        transforms.push_back(imuToCamera[0] * pose({0, 0, 0}, {0, 0.1, 0}));
        auto rectifier = FrameRectifier::build(set, transforms, parameters);
        rectifier->rectify(set, transforms);
        EXPECT_EQ(set.frames.size(), c.outputFrames) << c.inputFrames;
        if (c.inputFrames == 1) {
            EXPECT_EQ(set.frames[1]->sourceFrame, 0);
            // A lone frame is still rectified, into index 1, from frame 0 with its pose.
            EXPECT_EQ(set.frames[1]->pose, transforms[0]);
        }
        if (c.inputRectified) {
            // For input already rectified, the first input frame itself gets a reprojection
            // matrix.
            EXPECT_NE(set.frames[0]->reprojection, Eigen::Matrix4d::Zero());
        }
    }
}

TEST_F(RealFrames, MissingTransformOrBitmapThrows) {
    odometry::Parameters parameters;
    parameters.tracker.useRectification = true;
    tracker::FrameSet set;
    load(set, 2, 0);
    const std::vector<Eigen::Matrix4d> one = {imuToCamera[0]};
    // Two frames with one transform fail at build time, and later at `rectify` time as well.
    EXPECT_THROW(FrameRectifier::build(set, one, parameters), std::out_of_range);
    auto rectifier = FrameRectifier::build(set, imuToCamera, parameters);
    EXPECT_THROW(rectifier->rectify(set, one), std::out_of_range);
    set.frames[1]->bitmap.reset();
    // A frame without a bitmap makes `rectify` throw rather than skip the frame.
    EXPECT_THROW(rectifier->rectify(set, imuToCamera), std::invalid_argument);
}

} // namespace
