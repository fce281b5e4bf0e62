/*
 * Checks that evaluating every residual term from the shared case list never reaches the heap. One
 * buffer set per case is built before the allocation counter is read, so setup allocations are not
 * counted. Each term is then evaluated repeatedly, both with a Jacobian array and with a null one.
 * The count must come out unchanged.
 */
#include <vector>

#include <gtest/gtest.h>

#include "residual_term_cases.hpp"
#include "support/malloc_counter.hpp"

namespace {

// Evaluation runs in the solver's inner loop: no term may reach the heap, with or without
// Jacobians (buffers made beforehand, as the solver does).
TEST(ResidualTermAllocation, EvaluationsAllocateNothing) {
    const auto cases = residual_cases::allTermCases();
    struct Buffers {
        std::vector<const double *> parameters;
        std::vector<double> residuals;
        std::vector<std::vector<double>> jacobians;
        std::vector<double *> pointers;
    };
    // Each case gets its own buffers. Each block's Jacobian holds block size × residual count
    // entries, so no case reuses another case's storage.
    std::vector<Buffers> buffers(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        auto &b = buffers[i];
        for (const auto &block : c.blocks) {
            b.parameters.push_back(block.data());
            b.jacobians.emplace_back(block.size() * c.term->num_residuals());
        }
        b.residuals.resize(c.term->num_residuals());
        // The raw pointers are collected only after every Jacobian vector exists. Evaluate
        // receives one pointer per parameter block.
        for (auto &j : b.jacobians) b.pointers.push_back(j.data());
    }
    // The counter is read here, after all setup, so only allocations made inside Evaluate count.
    const long before = test_support::mallocCount();
    // Ten rounds over every case mean an allocation on any call shows up, not just one on the
    // first call.
    for (int round = 0; round < 10; ++round) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto &b = buffers[i];
            EXPECT_TRUE(cases[i].term->Evaluate(b.parameters.data(), b.residuals.data(), b.pointers.data()));
            EXPECT_TRUE(cases[i].term->Evaluate(b.parameters.data(), b.residuals.data(), nullptr));
        }
    }
    EXPECT_EQ(test_support::mallocCount() - before, 0);
}

} // namespace
