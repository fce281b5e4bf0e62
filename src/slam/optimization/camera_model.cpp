/*
 * Camera models used by the SLAM optimisation: an identity model, a four-parameter pinhole model
 * and a three-parameter radial model, each storing its parameters in a fixed array. project maps
 * normalised coordinates to model coordinates, optionally filling column-major Jacobians for the
 * point and the parameters, and unproject inverts it from the stored parameters. Pixel variants
 * treat model coordinates as picture pixels, while wrapped variants treat them as normalised
 * coordinates of a shared tracker camera with the parameters as an extra correction. The factories
 * pick a variant by an integer type 0, 1 or 2 and stop the program on any other.
 */
#include "slam/optimization/camera_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "cameras/camera.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// Lower bounds guarding divisions, a Newton stopping residual and its step cap.
constexpr double kMinFocalLength = 1e-6;
constexpr double kMinDerivative = 1e-6;
constexpr double kMinDepth = 1e-6;
constexpr double kNewtonTolerance = 1e-4;
constexpr int kMaxNewtonSteps = 20;

// The parameter array of N doubles of a model of type T.
template <int N, int T> class ModelBase : public Camera::Model {
public:
    int type() const override { return T; }
    int parameterCount() const override { return N; }
    // A model with no parameters gives null instead of a pointer to an empty array.
    double *parameters() override { return N > 0 ? values.data() : nullptr; }

    void setParameters(const double *parameters, int count) {
        // The count must match the model's fixed size exactly.
        MURVEX_ASSERT(count == N, "x:29");
        std::copy(parameters, parameters + N, values.begin());
    }

    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) const override { return Eigen::Matrix2f::Identity(); }

protected:
    // A null pointer means the stored values; otherwise candidate values can be evaluated without
    // changing the model.
    const double *active(const double *parameters) const { return parameters ? parameters : values.data(); }

    std::array<double, N> values{};
};

class NormalizedModel : public ModelBase<0, 0> {
public:
    // This model has no pixel conversions; calling them stops the program.
    bool normalizedToPixel(const Eigen::Vector2f &, Eigen::Vector2f &) const override { util::fatal("not implemented"); }
    bool pixelToNormalized(const Eigen::Vector2f &, Eigen::Vector2f &) const override { util::fatal("not implemented"); }

    // Normalised coordinates pass through unchanged, so the point Jacobian is the identity.
    bool project(const Eigen::Vector2d &point, Eigen::Vector2d &out, const double *, double *pointJacobian,
        double *) const override {
        out = point;
        if (pointJacobian) Eigen::Map<Eigen::Matrix2d>(pointJacobian).setIdentity();
        return true;
    }

    bool unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &out) const override {
        out = modelPoint.cast<double>();
        return true;
    }
};

class NormalizedPinholeModel : public ModelBase<4, 1> {
public:
    bool project(const Eigen::Vector2d &point, Eigen::Vector2d &out, const double *parameters,
        double *pointJacobian, double *parameterJacobian) const override {
        const double *p = active(parameters);
        const double fx = p[0], fy = p[1], cx = p[2], cy = p[3];
        out = {fx * point.x() + cx, fy * point.y() + cy};
        // The comma initialiser fills row by row, giving diag(fx, fy) despite the column-major
        // storage.
        if (pointJacobian) Eigen::Map<Eigen::Matrix2d>(pointJacobian) << fx, 0, 0, fy;
        if (parameterJacobian) {
            // Row u depends on fx and cx, row v on fy and cy.
            Eigen::Map<Eigen::Matrix<double, 2, 4>>(parameterJacobian) << point.x(), 0, 1, 0, 0, point.y(), 0, 1;
        }
        return true;
    }

    bool unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &out) const override {
        const double fx = values[0], fy = values[1], cx = values[2], cy = values[3];
        // A near-zero focal length would make the division blow up, so unprojection fails instead.
        if (std::min(std::abs(fx), std::abs(fy)) < kMinFocalLength) return false;
        out = {(double(modelPoint.x()) - cx) / fx, (double(modelPoint.y()) - cy) / fy};
        return true;
    }
};

// Radial model without principal point: f·(1 + k1 r² + k2 r⁴)·(x, y).
class NormalizedBALModel : public ModelBase<3, 2> {
public:
    bool project(const Eigen::Vector2d &point, Eigen::Vector2d &out, const double *parameters,
        double *pointJacobian, double *parameterJacobian) const override {
        const double *p = active(parameters);
        const double f = p[0], k1 = p[1], k2 = p[2];
        const double r2 = point.squaredNorm();
        // d is 1 + k1 r² + k2 r⁴ in nested form.
        const double d = (k2 * r2 + k1) * r2 + 1;
        out = f * d * point;
        if (pointJacobian) {
            // g is the gradient of d with respect to the point, so the product rule gives f(d I +
            // point gᵀ).
            const Eigen::Vector2d g = 2 * point * (k1 + 2 * k2 * r2);
            Eigen::Map<Eigen::Matrix2d> jacobian(pointJacobian);
            jacobian = f * (d * Eigen::Matrix2d::Identity() + point * g.transpose());
        }
        if (parameterJacobian) {
            Eigen::Map<Eigen::Matrix<double, 2, 3>> jacobian(parameterJacobian);
            // Derivatives of f·d·point with respect to f, k1 and k2.
            jacobian.col(0) = d * point;
            jacobian.col(1) = f * r2 * point;
            jacobian.col(2) = f * r2 * r2 * point;
        }
        return true;
    }

    // Newton's method on the undistorted radius.
    bool unproject(const Eigen::Vector2f &modelPoint, Eigen::Vector2d &out) const override {
        const double f = values[0], k1 = values[1], k2 = values[2];
        if (std::abs(f) < kMinFocalLength) return false;
        const Eigen::Vector2d c = modelPoint.cast<double>() / f;
        // Dividing by the largest component before the norm keeps the squares from overflowing or
        // underflowing; a zero point gives radius 0.
        const double scale = c.cwiseAbs().maxCoeff();
        const double distortedRadius = scale > 0 ? scale * (c / scale).norm() : 0;
        double e = distortedRadius;
        bool converged = false;
        // Solves e(1 + k1 e² + k2 e⁴) = distorted radius, starting from the distorted radius
        // itself. With k1 = k2 = 0 the first residual is 0, so e stays put and the loop ends after
        // one step.
        for (int step = 0; step < kMaxNewtonSteps && !converged; ++step) {
            const double s = e * e;
            // Derivative of the left side with respect to e.
            const double derivative = (5 * k2 * s + 3 * k1) * s + 1;
            // A nearly flat curve would make the Newton step huge, so unprojection fails.
            if (std::abs(derivative) < kMinDerivative) return false;
            const double residual = e * (1 + k1 * s + k2 * s * s) - distortedRadius;
            e -= residual / derivative;
            // Convergence is judged on the residual before this step's update.
            converged = std::abs(residual) < kNewtonTolerance;
        }
        // Scales the distorted direction to the undistorted radius; a zero radius yields the zero
        // vector.
        out = distortedRadius > 0 ? Eigen::Vector2d(e * c / distortedRadius) : Eigen::Vector2d(e * c);
        // After the step cap the result is still written, but the call reports failure.
        return converged;
    }
};

// Plain pixel models weight residuals by the focal length they had when first asked, so later
// refinement of the intrinsics does not change the weights.
template <class M> class StoreInitialFocalLengthHack : public M {
public:
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &modelPoint) const override {
        if (!initialFocalLengthStored) {
            // The first parameter is fx for the pinhole model and f for the radial model.
            initialFocalLength = static_cast<float>(this->values[0]);
            initialFocalLengthStored = true;
        }
        return focalLengthScale(modelPoint, initialFocalLength);
    }

    virtual Eigen::Matrix2f focalLengthScale(const Eigen::Vector2f &, float f) const {
        Eigen::Matrix2f scale;
        // A diagonal matrix with the stored focal length on both axes.
        scale << f, f * 0, f * 0, f;
        return scale;
    }

private:
    mutable bool initialFocalLengthStored = false;
    mutable float initialFocalLength = -1;
};

// Model coordinates are image pixels.
template <class M> class PixelCoordinateModel : public StoreInitialFocalLengthHack<M> {
public:
    bool normalizedToPixel(const Eigen::Vector2f &modelPoint, Eigen::Vector2f &pixel) const override {
        pixel = modelPoint;
        return true;
    }
    bool pixelToNormalized(const Eigen::Vector2f &pixel, Eigen::Vector2f &modelPoint) const override {
        modelPoint = pixel;
        return true;
    }
};

// Pixel-coordinate models that the factory create builds by type.
class PinholeModel : public PixelCoordinateModel<NormalizedPinholeModel> {};
class BALModel : public PixelCoordinateModel<NormalizedBALModel> {};

// Model coordinates are the undistorted normalized coordinates of the shared tracker camera;
// the parameters are a correction on top of them, not applied in the pixel conversions.
template <class M> class WrappedModel : public M {
public:
    explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

    // The parameter correction is not applied here; only the tracker camera maps the ray to a
    // pixel.
    bool normalizedToPixel(const Eigen::Vector2f &modelPoint, Eigen::Vector2f &pixel) const override {
        Eigen::Vector3d ray(modelPoint.x(), modelPoint.y(), 1);
        // The ray has z = 1, so it is normalised to unit length before being handed to the camera.
        if (ray.squaredNorm() > 0) ray.normalize();
        Eigen::Vector2d result;
        if (!camera->rayToPixel(ray, result, nullptr)) return false;
        pixel = result.cast<float>();
        return true;
    }

    bool pixelToNormalized(const Eigen::Vector2f &pixel, Eigen::Vector2f &modelPoint) const override {
        Eigen::Vector2d normalized;
        if (!camera->pixelToNormalized(pixel.cast<double>(), normalized)) return false;
        modelPoint = normalized.cast<float>();
        return true;
    }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

// Fills the parameters, then returns the model as the common base type.
template <class M> std::unique_ptr<Camera::Model> withParameters(
    std::unique_ptr<M> model, const double *parameters, int count) {
    model->setParameters(parameters, count);
    return model;
}

} // namespace

// Types 0, 1 and 2 give the identity, pinhole and radial pixel models; any other stops the
// program.
std::unique_ptr<Camera::Model> Camera::Model::create(int type, const double *parameters, int count) {
    switch (type) {
    case 0: return withParameters(std::make_unique<NormalizedModel>(), parameters, count);
    case 1: return withParameters(std::make_unique<PinholeModel>(), parameters, count);
    case 2: return withParameters(std::make_unique<BALModel>(), parameters, count);
    default: util::fatal("not implemented");
    }
}

std::unique_ptr<Camera::Model> Camera::Model::createWrapped(
    int type, std::shared_ptr<const tracker::Camera> camera) {
    // With these values the pinhole and radial corrections start as the identity: fx = fy = 1 with
    // no offset, f = 1 with no distortion.
    static constexpr double kPinholeIdentity[] = {1, 1, 0, 0};
    static constexpr double kBALIdentity[] = {1, 0, 0};
    switch (type) {
    case 0: return std::make_unique<WrappedModel<NormalizedModel>>(std::move(camera));
    case 1:
        return withParameters(std::make_unique<WrappedModel<NormalizedPinholeModel>>(std::move(camera)),
            kPinholeIdentity, 4);
    case 2:
        return withParameters(std::make_unique<WrappedModel<NormalizedBALModel>>(std::move(camera)),
            kBALIdentity, 3);
    default: util::fatal("not supported");
    }
}

std::unique_ptr<Camera::Model> Camera::Model::wrap(
    const odometry::Parameters &parameters, std::shared_ptr<const tracker::Camera> camera) {
    const int kind = parameters.slam.slamCameraModel;
    // Only the three known types are accepted before delegating to createWrapped.
    if (kind < 0 || kind > 2) util::fatal("not supported");
    return createWrapped(kind, std::move(camera));
}

// Unprojects to normalised coordinates, then returns the unit direction through (x, y, 1).
bool Camera::Model::pixelToBearing(const Eigen::Vector2f &modelPoint, Eigen::Vector3d &bearing) const {
    Eigen::Vector2d normalized;
    if (!unproject(modelPoint, normalized)) return false;
    bearing = {normalized.x(), normalized.y(), 1};
    if (bearing.squaredNorm() > 0) bearing.normalize();
    return true;
}

bool Camera::Model::projectPoint(const Eigen::Vector3d &point, Eigen::Vector2f &modelPoint) const {
    // Points at or behind the minimum depth do not project.
    if (!(point.z() >= kMinDepth)) return false; // a NaN depth fails too
    Eigen::Vector2d projected;
    project(point.head<2>() / point.z(), projected, nullptr, nullptr, nullptr);
    modelPoint = projected.cast<float>();
    return true;
}

void Camera::copyTo(Camera &destination) const {
    destination.id = id;
    destination.pose = pose;
    // The model is rebuilt by Model::create from its type and current parameters, so destination
    // gets its own model object; a missing model stays missing.
    destination.model = model ? Model::create(model->type(), model->parameters(), model->parameterCount()) : nullptr;
}

} // namespace slam
