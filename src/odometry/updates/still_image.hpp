#ifndef MURVEX_ODOMETRY_UPDATES_STILL_IMAGE_HPP
#define MURVEX_ODOMETRY_UPDATES_STILL_IMAGE_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

// The unit rays of the tracked features of one camera at one instant, by track id. Filled in
// any order, then sorted once; a later entry with the same id replaces an earlier one. Keeps
// its storage when cleared, so a steady state allocates nothing.
class BearingMap {
public:
    void clear();
    void add(std::int32_t trackId, const Eigen::Vector3f &bearing);
    // Sorts and removes replaced entries; call after the last add, before find.
    void finish();
    // Null when the id has no bearing.
    const Eigen::Vector3f *find(std::int32_t trackId) const;
    std::size_t size() const { return entries.size(); }

    struct Entry {
        std::int32_t trackId;
        std::uint32_t order;
        Eigen::Vector3f bearing;
    };
    std::vector<Entry>::const_iterator begin() const { return entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries.end(); }

private:
    std::vector<Entry> entries;
};

// Whether the features of `current` still point where they did in `reference` (one map per
// tracked frame, compared frame by frame): at least trackerMaxTracks * stillImageMinTrackFraction
// features must be found in both, and at least stillImageMinStillFraction of them turned by no
// more than stillImageMaxAngle degrees. Without a reference, or with too few matches, the
// image does not count as still.
bool isImageStill(const std::vector<BearingMap> &reference, const std::vector<BearingMap> &current,
    const Parameters &parameters);

} // namespace odometry

#endif
