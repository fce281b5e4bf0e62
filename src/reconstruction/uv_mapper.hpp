#ifndef MURVEX_RECONSTRUCTION_UV_MAPPER_HPP
#define MURVEX_RECONSTRUCTION_UV_MAPPER_HPP

#include <memory>
#include <vector>

#include "reconstruction/face_view.hpp"
#include "reconstruction/iso_octree.hpp"

namespace reconstruction {

// Picks the key-frame views per triangle: fades each key frame's scores out towards the border
// of what it covers, confines it to where it is the best view plus one ring, and drops views
// left with no weight. Single-threaded.
class UVMapper {
public:
    static std::unique_ptr<UVMapper> create();
    virtual ~UVMapper();

    virtual void clear() = 0;
    virtual void addView(int triangle, const FaceView &view) = 0;
    // Clears `views`, then copies the triangle's views in their current order.
    virtual void getViews(int triangle, std::vector<FaceView> &views) const = 0;
    // Reads only `surface.triangles`.
    virtual void assignViews(const isoOctree::IsoSurface &surface) = 0;
    // Removes the least used key frames while more than `budget` remain, never the lowest or the
    // highest id; `removedIds` gets the removed ids in order of removal.
    virtual void limitKeyFrames(int budget, std::vector<int> &removedIds) = 0;
};

} // namespace reconstruction

#endif
