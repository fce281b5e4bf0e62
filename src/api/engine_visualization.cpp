/*
 * Keeps the engine's visualisation switch and its one visualisation helper. The helper is built
 * from the parameters on its first request and then reused for every later request.
 */
#include "api/engine_implementation.hpp"

namespace api {
namespace {

constexpr int kDefaultVisualizationWidth = 320;
constexpr int kDefaultVisualizationHeight = 200;

} // namespace

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) { visualizationEnabled = enabled; }

void InternalAPIImplementation::createVisualizationHelper(int width, int height) {
    visualizationHelper = api_visualization_helpers::VisualizationHelper::create(*parameters, width, height);
}

api_visualization_helpers::VisualizationHelper &InternalAPIImplementation::getVisualizationHelper() {
    return visualizationHelperFor(kDefaultVisualizationWidth, kDefaultVisualizationHeight);
}

api_visualization_helpers::VisualizationHelper &InternalAPIImplementation::visualizationHelperFor(
    int width, int height) {
    // Only the first request's size counts. Once the helper exists it is returned for any width
    // and height, so getVisualizationHelper gets an earlier frame's size rather than 320x200 if a
    // frame made the helper first.
    if (!visualizationHelper) createVisualizationHelper(width, height);
    return *visualizationHelper;
}

} // namespace api
