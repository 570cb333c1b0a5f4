#include "relay/partitioned_convolver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

void PartitionedConvolver::FftFree::operator()(kiss_fftr_state* p) const {
    kiss_fftr_free(p);
}

PartitionedConvolver::PartitionedConvolver() = default;
PartitionedConvolver::~PartitionedConvolver() = default;

void PartitionedConvolver::init(int inputs, int outputs, std::size_t blockSize,
                                std::size_t longestResponse) {
    if (blockSize == 0 || blockSize % 2 != 0)
        throw std::invalid_argument("blockSize must be even and > 0");
    if (inputs < 0 || outputs < 0)
        throw std::invalid_argument("inputs and outputs must not be negative");
    if (blockSize > static_cast<std::size_t>(1) << 28)
        throw std::invalid_argument("blockSize is too large");

    forward_.reset();
    inverse_.reset();

    inputs_ = inputs;
    outputs_ = outputs;
    blockSize_ = blockSize;
    fftSize_ = 2 * blockSize;
    bins_ = blockSize + 1;
    partitions_ = std::max<std::size_t>(1, (longestResponse + blockSize - 1) / blockSize);
    current_ = 0;

    const int n = static_cast<int>(fftSize_);
    forward_.reset(kiss_fftr_alloc(n, 0, nullptr, nullptr));
    inverse_.reset(kiss_fftr_alloc(n, 1, nullptr, nullptr));
    if (!forward_ || !inverse_) throw std::bad_alloc();

    const std::size_t ins = static_cast<std::size_t>(inputs);
    const std::size_t pairs = ins * static_cast<std::size_t>(outputs);
    history_.assign(ins * fftSize_, 0.0f);
    inputRe_.assign(ins * partitions_ * bins_, 0.0f);
    inputIm_.assign(ins * partitions_ * bins_, 0.0f);
    filterRe_.assign(pairs * partitions_ * bins_, 0.0f);
    filterIm_.assign(pairs * partitions_ * bins_, 0.0f);
    active_.assign(pairs, 0);
    activeParts_.assign(pairs, 0);
    accRe_.assign(bins_, 0.0f);
    accIm_.assign(bins_, 0.0f);
    spectrum_.assign(bins_, kiss_fft_cpx{0.0f, 0.0f});
    timeBuffer_.assign(fftSize_, 0.0f);
}

std::size_t PartitionedConvolver::activeParts(int input, int output) const {
    if (input < 0 || input >= inputs_ || output < 0 || output >= outputs_)
        throw std::out_of_range("filter index");
    return activeParts_[static_cast<std::size_t>(input) * outputs_ + output];
}

void PartitionedConvolver::setFilter(int input, int output, const float* samples,
                                     std::size_t count) {
    if (input < 0 || input >= inputs_ || output < 0 || output >= outputs_)
        throw std::out_of_range("filter index");
    const std::size_t N = blockSize_;
    count = std::min(count, partitions_ * N);
    const float scale = 1.0f / static_cast<float>(fftSize_);
    const std::size_t pair = static_cast<std::size_t>(input) * outputs_ + output;

    std::size_t lastActive = 0;
    for (std::size_t p = 0; p < partitions_; ++p) {
        std::fill(timeBuffer_.begin(), timeBuffer_.end(), 0.0f);
        bool nonZero = false;
        for (std::size_t j = 0; j < N && p * N + j < count; ++j) {
            timeBuffer_[j] = samples[p * N + j] * scale;
            if (samples[p * N + j] != 0.0f) nonZero = true;
        }
        kiss_fftr(forward_.get(), timeBuffer_.data(), spectrum_.data());
        float* re = &filterRe_[(pair * partitions_ + p) * bins_];
        float* im = &filterIm_[(pair * partitions_ + p) * bins_];
        for (std::size_t b = 0; b < bins_; ++b) {
            re[b] = spectrum_[b].r;
            im[b] = spectrum_[b].i;
        }
        if (nonZero) lastActive = p + 1;
    }
    active_[pair] = lastActive > 0 ? 1 : 0;
    activeParts_[pair] = lastActive;
}

namespace {

// acc += h * x, per bin, on split complex arrays. The loop is where the convolution spends its
// time; it is built for AVX2 as well and picked at run time on processors that have it.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void multiplyAccumulate(float* __restrict accRe, float* __restrict accIm,
                               const float* __restrict hRe, const float* __restrict hIm,
                               const float* __restrict xRe, const float* __restrict xIm,
                               std::size_t bins) {
    for (std::size_t b = 0; b < bins; ++b) {
        const float hr = hRe[b], hi = hIm[b], xr = xRe[b], xi = xIm[b];
        accRe[b] += hr * xr - hi * xi;
        accIm[b] += hr * xi + hi * xr;
    }
}

}  // namespace

void PartitionedConvolver::process(const float* const* inputBuffers,
                                   float* const* outputBuffers) {
    const std::size_t N = blockSize_;
    const std::size_t P = partitions_;
    const std::size_t bins = bins_;

    for (int i = 0; i < inputs_; ++i) {
        float* h = &history_[static_cast<std::size_t>(i) * fftSize_];
        std::memmove(h, h + N, N * sizeof(float));
        std::memcpy(h + N, inputBuffers[i], N * sizeof(float));
        kiss_fftr(forward_.get(), h, spectrum_.data());
        float* re = &inputRe_[(static_cast<std::size_t>(i) * P + current_) * bins];
        float* im = &inputIm_[(static_cast<std::size_t>(i) * P + current_) * bins];
        for (std::size_t b = 0; b < bins; ++b) {
            re[b] = spectrum_[b].r;
            im[b] = spectrum_[b].i;
        }
    }

    for (int o = 0; o < outputs_; ++o) {
        std::fill(accRe_.begin(), accRe_.end(), 0.0f);
        std::fill(accIm_.begin(), accIm_.end(), 0.0f);
        bool used = false;
        for (int i = 0; i < inputs_; ++i) {
            const std::size_t pair = static_cast<std::size_t>(i) * outputs_ + o;
            if (!active_[pair]) continue;
            const std::size_t parts = activeParts_[pair];
            const float* hRe = &filterRe_[pair * P * bins];
            const float* hIm = &filterIm_[pair * P * bins];
            const float* xRe = &inputRe_[static_cast<std::size_t>(i) * P * bins];
            const float* xIm = &inputIm_[static_cast<std::size_t>(i) * P * bins];
            for (std::size_t k = 0; k < parts; ++k) {
                const std::size_t slot = (current_ + P - k) % P;
                multiplyAccumulate(accRe_.data(), accIm_.data(), hRe + k * bins, hIm + k * bins,
                                   xRe + slot * bins, xIm + slot * bins, bins);
            }
            used = true;
        }
        float* out = outputBuffers[o];
        if (used) {
            for (std::size_t b = 0; b < bins; ++b) {
                spectrum_[b].r = accRe_[b];
                spectrum_[b].i = accIm_[b];
            }
            kiss_fftri(inverse_.get(), spectrum_.data(), timeBuffer_.data());
            std::memcpy(out, timeBuffer_.data() + N, N * sizeof(float));
        } else {
            std::fill(out, out + N, 0.0f);
        }
    }

    current_ = (current_ + 1) % P;
}
