/*
 * Textures a reconstructed surface with the key frames' colour images. takeKeyFrame records, per
 * key-frame id, a colour camera and image (the first only) and a world-to-camera pose. selectViews
 * then scores, for every triangle, the key frames the octree lists near its centroid, lets the UV
 * mapper choose among them, and stores the chosen views or vertex-colour fallbacks in facePatches,
 * ordered by triangle. hasViews and textureFace walk that list with one forward-moving cursor, so
 * triangles must be visited in ascending order after selectViews. updateState drops cameras, poses
 * and images that are outside the latest job or over the image budget.
 */
#include "reconstruction/mesh_texturing.hpp"

#include <algorithm>
#include <set>

#include <Eigen/Geometry>
#include <murvex/camera.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/fusion_octree.hpp"
#include "reconstruction/mesh.hpp"

namespace reconstruction {
namespace {

Eigen::Vector3f texturingPoint(const std::array<float, 3> &p) { return {p[0], p[1], p[2]}; }

Eigen::Vector3f transformPoint(const Eigen::Matrix4f &m, const Eigen::Vector3f &p) {
    const Eigen::Vector4f q = m * p.homogeneous();
    return q.head<3>() / q[3];
}

} // namespace

MeshTexturing::MeshTexturing(const odometry::Parameters &parameters)
    : parameters(parameters), uvMapper(UVMapper::create()), textureRenderer(TextureRenderer::create(parameters)) {}

SampleColorCamera MeshTexturing::takeKeyFrame(const JobKeyFrame &job) {
    const auto id = static_cast<std::int32_t>(job.keyFrame.id);
    if (job.rgbFrame && job.rgbFrame->image) {
        const murvex::Bitmap &image = *job.rgbFrame->image;
        // Width and height are overwritten by every image, and findCandidates uses these last
        // values for every camera.
        colorWidth = image.getWidth();
        colorHeight = image.getHeight();
        // An id's image and camera are stored once; later frames with the same id only refresh its
        // pose below.
        if (cameras.find(id) == cameras.end()) {
            textureRenderer->addImage(id, image);
            cameras[id] = job.rgbFrame->cameraPose.camera;
        }
    }
    const auto &frameSet = job.keyFrame.frameSet;
    if (frameSet && frameSet->primaryFrame) {
        const murvex::Matrix4d m = frameSet->primaryFrame->cameraPose.getCameraToWorldMatrix();
        Eigen::Matrix4f cameraToWorld;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) cameraToWorld(r, c) = static_cast<float>(m[r][c]);
        }
        // Kept as world-to-camera so that candidates can map world points straight into each
        // camera's frame.
        worldToCamera[id] = cameraToWorld.inverse();
    }
    SampleColorCamera colorCamera;
    const auto camera = cameras.find(id);
    // A key frame whose image was never taken sees nothing.
    if (camera != cameras.end()) colorCamera = {camera->second.get(), colorWidth, colorHeight, id};
    return colorCamera;
}

// Fills candidates with the key frames that see the whole triangle, each with a score and its
// corners' normalised image coordinates; leaves it empty when nothing qualifies.
void MeshTexturing::findCandidates(std::size_t triangle, const isoOctree::IsoSurface &surface,
    const FusionOctree &octree, const std::vector<SurfaceAssembler::VertexAttributes> &attributes) {
    candidates.clear();
    const auto &t = surface.triangles[triangle];
    std::array<Eigen::Vector3f, 3> corners;
    for (int k = 0; k < 3; ++k) corners[k] = texturingPoint(surface.vertices[static_cast<std::uint32_t>(t[k])]);
    Eigen::Vector3f normal = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
    if (normal.norm() > 0.0f) normal.normalize();
    const Eigen::Vector3f &vertexNormal = attributes[static_cast<std::uint32_t>(t[0])].normal;
    // A face whose winding normal opposes its first vertex's octree normal gets no views at all.
    if (normal.dot(vertexNormal) < 0.0f) return;
    const Eigen::Vector3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
    const auto &slam = parameters.slam;
    // Example: a view search limit of 4 with voxel size 0.02 stops at cells wider than 0.08 when
    // colour fallback is on, leaving the triangle to its vertex colours.
    const double searchLimit = static_cast<double>(slam.reconstructionViewSearchLimit) * slam.reconstructionVoxelSize;
    // Starts at maxDepth and moves toward the root, widening the neighbourhood only while no depth
    // has yielded a view; the first depth with any candidate ends the search.
    for (int depth = octree.maxDepth(); depth >= 0; --depth) {
        keyFrameIds.clear();
        if (!octree.keyFramesAroundCorner(centroid, depth, keyFrameIds)) continue;
        if (slam.reconstructionColorFallback && octree.cellSize(depth) > searchLimit) return;
        std::sort(keyFrameIds.begin(), keyFrameIds.end());
        keyFrameIds.erase(std::unique(keyFrameIds.begin(), keyFrameIds.end()), keyFrameIds.end());
        for (const std::int32_t id : keyFrameIds) {
            const auto pose = worldToCamera.find(id);
            const auto camera = cameras.find(id);
            if (pose == worldToCamera.end() || camera == cameras.end() || !camera->second) continue;
            const Eigen::Vector3f q = transformPoint(pose->second, centroid);
            if (q.z() < 0.0f) continue;
            const float distance = q.norm();
            const Eigen::Vector3f r = q / distance;
            const Eigen::Vector3f n = pose->second.topLeftCorner<3, 3>() * vertexNormal;
            // n·r is negative when the normal points back along the viewing ray, so visibility
            // grows as the face turns to the camera and as the ray nears the optical axis; the
            // NaN-rejecting check also drops a centroid at the camera centre.
            const float visibility = -n.dot(r) * r.z();
            if (!(visibility > 0.0f)) continue;
            FaceView view;
            view.keyFrameId = id;
            // Example: a face seen head-on (visibility 1) at distance 1 scores 0.5; at distance 3
            // it scores 0.25.
            view.score = static_cast<float>(1.0 / (static_cast<double>(distance) + 1.0)) * visibility;
            bool projected = true;
            for (int k = 0; k < 3 && projected; ++k) {
                const Eigen::Vector3f c = transformPoint(pose->second, corners[k]);
                murvex::PixelCoordinates pixel;
                projected = camera->second->rayToPixel({c.x(), c.y(), c.z()}, pixel) && pixel.x >= 0.0f &&
                    pixel.x < static_cast<float>(colorWidth) && pixel.y >= 0.0f &&
                    pixel.y < static_cast<float>(colorHeight);
                // Normalised with v flipped: pixel (320, 120) in a 640x480 image gives (0.5,
                // 0.75).
                view.uv[k] = {pixel.x / static_cast<float>(colorWidth), 1.0f - pixel.y / static_cast<float>(colorHeight)};
            }
            if (projected) candidates.push_back(view);
        }
        if (!candidates.empty()) return;
    }
}

void MeshTexturing::selectViews(const isoOctree::IsoSurface &surface, const FusionOctree &octree,
    const std::vector<SurfaceAssembler::VertexAttributes> &attributes) {
    // Two passes: every triangle's candidates reach the UV mapper before assignViews decides, and
    // only then are the chosen views read back.
    uvMapper->clear();
    for (std::size_t triangle = 0; triangle < surface.triangles.size(); ++triangle) {
        findCandidates(triangle, surface, octree, attributes);
        for (const FaceView &view : candidates) uvMapper->addView(static_cast<int>(triangle), view);
    }
    uvMapper->assignViews(surface);

    const auto &slam = parameters.slam;
    facePatches.clear();
    patchCursor = 0;
    std::size_t colorCells = 0;
    // Visiting triangles in ascending order leaves facePatches sorted by triangle, which hasViews
    // relies on.
    for (std::size_t triangle = 0; triangle < surface.triangles.size(); ++triangle) {
        uvMapper->getViews(static_cast<int>(triangle), views);
        if (views.empty()) {
            if (!slam.reconstructionColorFallback) continue;
            FaceView view;
            const auto &t = surface.triangles[triangle];
            for (int k = 0; k < 3; ++k) view.rgb[k] = attributes[static_cast<std::uint32_t>(t[k])].color;
            view.vertexColor = true;
            view.score = 1.0f;
            facePatches.emplace_back(triangle, view);
            ++colorCells;
        } else if (!slam.reconstructionBlendViews || views.front().vertexColor) {
            FaceView view = views.front();
            view.score = 1.0f;
            facePatches.emplace_back(triangle, view);
            if (view.vertexColor) ++colorCells;
        } else {
            double sum = 0.0;
            for (const FaceView &view : views) sum += view.score;
            // Weights are normalised to sum to one, e.g. scores 0.3 and 0.1 become 0.75 and 0.25;
            // the floor avoids dividing by zero.
            const double total = std::max(1e-10, sum);
            for (FaceView view : views) {
                view.score = static_cast<float>(view.score / total);
                facePatches.emplace_back(triangle, view);
            }
        }
    }
    textureRenderer->reserveColorCells(colorCells);
    textureRenderer->beginRendering();
}

bool MeshTexturing::hasViews(std::size_t triangle) {
    while (patchCursor < facePatches.size() && facePatches[patchCursor].first < triangle) ++patchCursor;
    return patchCursor < facePatches.size() && facePatches[patchCursor].first == triangle;
}

void MeshTexturing::textureFace(std::size_t triangle, Mesh &mesh) {
    // Assumes hasViews(triangle) has just returned true, so patchCursor points at this triangle's
    // first patch.
    const FaceView &first = facePatches[patchCursor].second;
    const auto base = static_cast<std::uint32_t>(mesh.texCoords.size());
    if (first.vertexColor) {
        for (const auto &uv : textureRenderer->renderVertexColors(first)) mesh.texCoords.emplace_back(uv[0], uv[1]);
    } else {
        for (const auto &uv : first.uv) {
            const auto atlas = textureRenderer->atlasUV(first.keyFrameId, uv);
            mesh.texCoords.emplace_back(atlas[0], atlas[1]);
        }
    }
    mesh.faceTexCoords.push_back({base, base + 1, base + 2});
    // Every textured face refers to texture 1, the renderer's texture that finishMesh puts in that
    // slot.
    mesh.faceTextureIds.push_back(1);
    // Only the first patch gets texture coordinates; with blending on and a camera view, all of
    // the triangle's patches, the first included, also go to renderFace.
    if (!parameters.slam.reconstructionBlendViews || first.vertexColor || first.keyFrameId == 0) return;
    const FaceView target = first;
    views.clear();
    for (std::size_t i = patchCursor; i < facePatches.size() && facePatches[i].first == triangle; ++i) {
        views.push_back(facePatches[i].second);
    }
    textureRenderer->renderFace(target, views);
}

void MeshTexturing::finishMesh(Mesh &mesh) const {
    mesh.textures.clear();
    // Slot 0 stays default-constructed, so the id 1 given by textureFace indexes the renderer's
    // texture.
    mesh.textures.emplace_back();
    // Shared, not copied: the renderer writes its next texture into a buffer of its own.
    mesh.textures.push_back(textureRenderer->texture());
}

void MeshTexturing::updateState(const std::vector<JobKeyFrame> &job) {
    std::set<std::int32_t> jobIds;
    for (const JobKeyFrame &keyFrame : job) jobIds.insert(static_cast<std::int32_t>(keyFrame.keyFrame.id));
    // Example: 10 key frames with an image budget of 0.5 allow 5; the product is truncated.
    const int budget = static_cast<int>(static_cast<float>(job.size()) * parameters.slam.reconstructionImageBudget);
    uvMapper->limitKeyFrames(budget, removedIds);
    const std::set<std::int32_t> removed(removedIds.begin(), removedIds.end());
    for (auto it = cameras.begin(); it != cameras.end();) {
        // Images of key frames outside the job or over budget are released from the renderer; a
        // later takeKeyFrame with an image adds them again.
        if (!jobIds.count(it->first) || removed.count(it->first)) {
            textureRenderer->removeImage(it->first);
            it = cameras.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = worldToCamera.begin(); it != worldToCamera.end();) {
        it = jobIds.count(it->first) ? std::next(it) : worldToCamera.erase(it);
    }
}

} // namespace reconstruction
