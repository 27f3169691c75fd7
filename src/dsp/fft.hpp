// Amplitude spectrum of one channel, restricted to frequencies above 0 and below 80 Hz.
#pragma once

#include <span>
#include <vector>

namespace orvia::dsp {

struct Spectrum {
    std::vector<double> frequencies;
    std::vector<double> amplitudes;
};

// Bins are labelled as numpy.fft.fftfreq labels them (bins 0 to (N-1)/2 positive, the rest
// negative); amplitude = |X[k]| / (fs / 2) of the unnormalised forward transform. Keeps the bins
// with 0 < f < 80 Hz in bin order.
Spectrum calculate_fft_data(std::span<const double> samples, double fs);

}  // namespace orvia::dsp
