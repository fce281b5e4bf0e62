#ifndef MURVEX_ESTIMATION_ESTIMATOR_HPP
#define MURVEX_ESTIMATION_ESTIMATOR_HPP

#include <vector>

namespace theia {

// A model estimator for the sample-consensus loop. The loop is a template over the
// concrete estimator type and uses only sampleSize, estimateModel and residuals; declare
// the concrete class `final` so those calls bind statically inside the loop.
template <class DatumType, class ModelType>
class Estimator {
  public:
    using Datum = DatumType;
    using Model = ModelType;

    virtual ~Estimator() = default;

    // Number of data in a minimal sample.
    virtual double sampleSize() const = 0;
    // Appends the candidate models of a minimal sample; false when it yields none.
    virtual bool estimateModel(const std::vector<Datum> &data, std::vector<Model> *models) const = 0;
    virtual bool estimateModelNonminimal(const std::vector<Datum> &data, std::vector<Model> *models) const {
        return estimateModel(data, models);
    }
    virtual bool refineModel() const { return true; }
    virtual double error(const Datum &datum, const Model &model) const = 0;
    // Resizes `residuals` to the data count; entry i is the error of datum i.
    virtual void residuals(const std::vector<Datum> &data, const Model &model, std::vector<double> *residuals) const {
        residuals->resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            (*residuals)[i] = error(data[i], model);
    }
    virtual bool validModel() const { return true; }
};

} // namespace theia

#endif
