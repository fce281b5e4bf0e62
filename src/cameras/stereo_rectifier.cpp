/*
 * Builds the rectified stereo pair once, in the constructor, and afterwards only returns the
 * results. The two IMU-to-camera matrices give the second camera's pose relative to the first.
 * OpenCV's stereoRectify turns that pose and the focal-scaled intrinsic matrices into rectifying
 * rotations and projections. Each projection is rescaled to the output width and its principal
 * point is shifted. A camera of model 3 when rectifiedCylindrical is set, else 0, is built with
 * the transposed rotation. The reprojection matrix is rebuilt from the rectified intrinsics and
 * then rotated back into the unrectified first-camera frame.
 */
#include "cameras/stereo_rectifier.hpp"

#include <stdexcept>

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "cameras/camera.hpp"

namespace tracker {
namespace {

class RectifierImplementation : public StereoRectifier {
public:
    RectifierImplementation(int width, int height, const api::CameraModelParameters &first,
        const api::CameraModelParameters &second, const std::vector<Eigen::Matrix4d> &imuToCamera,
        const odometry::Parameters &parameters) {
        const auto &p = parameters.tracker;
        if (imuToCamera.size() < 2) throw std::out_of_range("invalid vector subscript");
        const double s = p.rectifiedFocalLengthScale;
        // The second matrix is formed even without useStereo: a zero matrix would make the
        // rectification singular.
        const cv::Matx33d k1 = cameraMatrix(first, s);
        const cv::Matx33d k2 = cameraMatrix(second, s);

        // Maps first-camera coordinates to second-camera coordinates.
        const Eigen::Matrix4d firstToSecond = imuToCamera[1] * imuToCamera[0].inverse();
        const Eigen::Matrix3d rotation = firstToSecond.topLeftCorner<3, 3>();
        const Eigen::Vector3d translation = firstToSecond.topRightCorner<3, 1>();
        if (translation.norm() < 1e-9) {
            throw std::invalid_argument(
                "Stereo rectifier requires non-zero translation between cameras.");
        }
        cv::Matx33d r;
        cv::Vec3d t;
        cv::eigen2cv(rotation, r);
        cv::eigen2cv(translation, t);
        cv::Mat r1, r2, p1, p2, q;
        // Zero distortion: only the intrinsics and the relative pose enter the rectification.
        const cv::Mat zero = cv::Mat::zeros(1, 5, CV_64F);
        // CALIB_ZERO_DISPARITY gives both rectified views the same principal point; alpha -1 keeps
        // OpenCV's default scaling.
        cv::stereoRectify(k1, zero, k2, zero, cv::Size(width, height), r, t, r1, r2, p1, p2, q,
            cv::CALIB_ZERO_DISPARITY, -1);

        // For example, rectifiedWidth 320 from width 640 gives scale 0.5, and height 480 becomes
        // 240.
        const float scale = p.rectifiedWidth > 0
            ? static_cast<float>(p.rectifiedWidth) / static_cast<float>(width)
            : 1.0f;
        const int outWidth = p.rectifiedWidth > 0 ? p.rectifiedWidth : width;
        const int outHeight = p.rectifiedWidth > 0
            ? static_cast<int>(static_cast<double>(static_cast<float>(height) * scale) + 0.5)
            : height;
        const cv::Mat rectifying[2] = {r1, r2};
        const cv::Mat projection[2] = {p1, p2};
        api::CameraModelParameters rectified[2];
        Eigen::Matrix3d rotations[2];
        for (int i = 0; i < 2; ++i) {
            const cv::Mat &pm = projection[i];
            // The x shift is applied in opposite directions in the two cameras, in units of each
            // camera's fx.
            const double sign = i == 0 ? 1.0 : -1.0;
            api::CameraModelParameters &c = rectified[i];
            c.fx = scale * pm.at<double>(0, 0);
            c.fy = scale * pm.at<double>(1, 1);
            c.cx = scale * pm.at<double>(0, 2) + sign * p.rectifiedPrincipalPointShiftX * c.fx;
            c.cy = scale * pm.at<double>(1, 2) + p.rectifiedPrincipalPointShiftY * c.fy;
            c.model = p.rectifiedCylindrical ? 3 : 0;
            Eigen::Matrix3d ri;
            cv::cv2eigen(rectifying[i], ri);
            // OpenCV's rectifying rotation maps unrectified to rectified coordinates. A camera
            // applies its rotation to model rays, so the transpose takes rectified rays back to
            // the unrectified frame.
            rotations[i] = ri.transpose();
            cameras[i] = Camera::build(c, outWidth, outHeight, &rotations[i]);
        }

        // Only this entry comes from OpenCV's q; for a horizontal pair OpenCV puts the
        // inverse-baseline term there.
        const double qz = q.at<double>(3, 2);
        const double cx0 = static_cast<float>(rectified[0].cx);
        Eigen::Matrix4d qr;
        // Gives X = x - cx, Y = y - cy, Z = fx and W = qz (d + cx1 - cx0), using the scaled and
        // shifted intrinsics rather than OpenCV's.
        qr << 1, 0, 0, -rectified[0].cx,
              0, 1, 0, -rectified[0].cy,
              0, 0, 0, rectified[0].fx,
              0, 0, qz, (cx0 - rectified[1].cx) * -qz;
        Eigen::Matrix4d unrotate = Eigen::Matrix4d::Identity();
        unrotate.topLeftCorner<3, 3>() = rotations[0];
        // Rotating X, Y, Z and leaving W expresses the rectified point in the unrectified
        // first-camera frame.
        reprojection = unrotate * qr;
    }

    std::array<std::shared_ptr<const Camera>, 2> getCameras() const override { return cameras; }
    Eigen::Matrix4d getReprojectionMatrix() const override { return reprojection; }

private:
    // Scales only the focal lengths; the principal point stays and skew is left out.
    static cv::Matx33d cameraMatrix(const api::CameraModelParameters &c, double s) {
        return {c.fx * s, 0, c.cx, 0, c.fy * s, c.cy, 0, 0, 1};
    }

    Eigen::Matrix4d reprojection = Eigen::Matrix4d::Identity();
    std::array<std::shared_ptr<const Camera>, 2> cameras;
};

} // namespace

StereoRectifier::~StereoRectifier() = default;

std::unique_ptr<StereoRectifier> StereoRectifier::build(int width, int height,
    const api::CameraModelParameters &first, const api::CameraModelParameters &second,
    const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters) {
    return std::make_unique<RectifierImplementation>(
        width, height, first, second, imuToCamera, parameters);
}

} // namespace tracker
