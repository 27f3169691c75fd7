// Amplitude spectrum: bin labels, scaling and the (0, 80) Hz selection.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "dsp/fft.hpp"
#include "support/signals.hpp"

namespace orvia::dsp {
namespace {

using testing::sine;

TEST(DspFft, SineOfOneAndTwoSeconds) {
    for (std::size_t seconds : {1u, 2u}) {
        const Spectrum s = calculate_fft_data(sine(250 * seconds, 10, 250), 250);
        const std::size_t bins = 80 * seconds - 1;
        ASSERT_EQ(s.frequencies.size(), bins);
        ASSERT_EQ(s.amplitudes.size(), bins);
        const double step = 1.0 / seconds;
        for (std::size_t i = 0; i < bins; ++i) {
            EXPECT_DOUBLE_EQ(s.frequencies[i], (i + 1) * step);
            const bool peak = s.frequencies[i] == 10.0;
            EXPECT_NEAR(s.amplitudes[i], peak ? double(seconds) : 0.0, 1e-12) << s.frequencies[i];
        }
    }
}

TEST(DspFft, OddLengthKeepsTheHighestPositiveBin) {
    // 9 samples at 100 Hz: bins 1 to 4 are 11.1, 22.2, 33.3 and 44.4 Hz; 5 to 8 are negative.
    std::vector<double> x(9);
    for (std::size_t i = 0; i < 9; ++i)
        x[i] = std::cos(2 * std::numbers::pi * 4 * i / 9);
    const Spectrum s = calculate_fft_data(x, 100);
    ASSERT_EQ(s.frequencies.size(), 4u);
    EXPECT_DOUBLE_EQ(s.frequencies[3], 4 * (1.0 / ((1.0 / 100) * 9)));
    // The component at bin 4 is kept: |X[4]| = 9 / 2, over fs / 2.
    EXPECT_NEAR(s.amplitudes[3], 4.5 / 50, 1e-12);
    EXPECT_NEAR(s.amplitudes[0], 0.0, 1e-12);
}

TEST(DspFft, DegenerateInputs) {
    for (const std::vector<double>& x : {std::vector<double>{}, std::vector<double>{3.0}}) {
        const Spectrum s = calculate_fft_data(x, 250);
        EXPECT_TRUE(s.frequencies.empty());
        EXPECT_TRUE(s.amplitudes.empty());
    }
    const Spectrum constant = calculate_fft_data(std::vector<double>(100, 7.0), 250);
    ASSERT_FALSE(constant.amplitudes.empty());
    for (double a : constant.amplitudes)
        EXPECT_NEAR(a, 0.0, 1e-12);
    for (double fs : {0.0, std::nan("")}) {
        EXPECT_TRUE(calculate_fft_data(sine(64, 10, 250), fs).frequencies.empty());
    }
}

TEST(DspFft, NegativeRateKeepsWhateverFallsInside) {
    // With fs < 0 the negative-frequency bins carry positive labels.
    const Spectrum s = calculate_fft_data(sine(250, 10, 250), -250);
    ASSERT_EQ(s.frequencies.size(), 79u);
    EXPECT_DOUBLE_EQ(s.frequencies.front(), 79.0);
    EXPECT_DOUBLE_EQ(s.frequencies.back(), 1.0);
    EXPECT_NEAR(s.amplitudes[69], -1.0, 1e-12);  // 10 Hz; the divisor fs / 2 is negative
}

// Lengths with large prime factors take the chirp-z path; check it against a plain DFT.
TEST(DspFft, AnyLengthMatchesADirectTransform) {
    for (std::size_t n : {257u, 2 * 263u, 3 * 1031u, 250u, 255u}) {
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i)
            x[i] = std::sin(0.3 * i * i) + 0.1 * (i % 7);
        const double fs = 10.0 * n / 2;  // puts the 80 Hz limit at bin 16 or so
        const Spectrum s = calculate_fft_data(x, fs);
        ASSERT_FALSE(s.amplitudes.empty());
        for (std::size_t i = 0; i < s.amplitudes.size(); ++i) {
            const std::size_t k = i + 1;
            std::complex<double> sum = 0;
            for (std::size_t j = 0; j < n; ++j) {
                sum += x[j] * std::polar(1.0, -2 * std::numbers::pi * double(k * j % n) / n);
            }
            EXPECT_NEAR(s.amplitudes[i], std::abs(sum) / (fs / 2), 1e-12) << n << " bin " << k;
        }
    }
}

// Every bin whose numpy.fft.fftfreq label lies in (0, 80) Hz, by a plain DFT.
Spectrum direct_spectrum(const std::vector<double>& x, double fs) {
    const std::size_t n = x.size();
    const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
    Spectrum s;
    for (std::size_t k = 0; k < n; ++k) {
        const double f = (k <= (n - 1) / 2 ? double(k) : double(k) - double(n)) * step;
        if (!(f > 0 && f < 80)) continue;
        std::complex<double> sum = 0;
        for (std::size_t j = 0; j < n; ++j)
            sum += x[j] * std::polar(1.0, -2 * std::numbers::pi * double(k * j % n) / double(n));
        s.frequencies.push_back(f);
        s.amplitudes.push_back(std::abs(sum) / (fs / 2));
    }
    return s;
}

// Few kept bins split the samples into interleaved parts: the most parts (32), parts of odd
// length, parts whose length has a large prime factor (chirp-z inside), a negative rate (the
// kept bins mirrored from the upper half), and lengths just short of a split.
TEST(DspFft, DecimatedSpectraMatchADirectTransform) {
    struct Case {
        std::size_t n;
        double fs;
    };
    for (const Case c :
         {Case{32 * 25, 8000}, Case{15 * 37, 1500}, Case{4 * 257, 2000}, Case{2000, -2000},
          Case{1000, 250}, Case{1999, 2000}, Case{4 * 401, 500}}) {
        std::vector<double> x(c.n);
        for (std::size_t i = 0; i < c.n; ++i)
            x[i] = std::sin(0.05 * double(i) * double(i % 11)) + 0.25 * double(i % 5);
        const Spectrum expected = direct_spectrum(x, c.fs);
        const Spectrum s = calculate_fft_data(x, c.fs);
        ASSERT_FALSE(expected.amplitudes.empty());
        ASSERT_EQ(s.frequencies, expected.frequencies) << c.n << " at " << c.fs;
        for (std::size_t i = 0; i < s.amplitudes.size(); ++i) {
            EXPECT_NEAR(s.amplitudes[i], expected.amplitudes[i], 1e-12 * c.n / std::fabs(c.fs))
                << c.n << " at " << c.fs << ", " << s.frequencies[i] << " Hz";
        }
    }
}

// Rates whose labels leave no bin inside (0, 80) Hz, or only the first few.
TEST(DspFft, RatesAtTheEdgesOfTheKeptBand) {
    const std::vector<double> x = sine(10, 1, 250);
    for (double fs : {std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), 1000.0, 800.0, -800.0}) {
        EXPECT_TRUE(calculate_fft_data(x, fs).frequencies.empty()) << fs;
    }
    // 80 Hz itself stays out; just below it stays in.
    EXPECT_EQ(calculate_fft_data(x, 799.0).frequencies, std::vector<double>{79.9});
    EXPECT_EQ(calculate_fft_data(x, -799.0).frequencies, std::vector<double>{79.9});
    EXPECT_EQ(calculate_fft_data(x, 1e-300).frequencies.size(), 4u);
}

// Kept transform plans are shared between threads and sizes: results stay those of a first,
// single-threaded computation while more sizes than are kept take turns from several threads.
// Among them, lengths with prime factors from 7 to 128 (odd, and even as a half-length complex
// transform), whose butterflies need scratch space.
TEST(CalculateFftData, SizesTakingTurnsFromThreadsGiveTheSameSpectra) {
    const std::vector<std::size_t> sizes{250,  500,  2 * 263, 3 * 1031, 1000,
                                         257,  4000, 7 * 11 * 13, 2 * 7 * 9 * 11, 2 * 127};
    std::vector<std::vector<double>> inputs;
    std::vector<Spectrum> expected;
    for (std::size_t n : sizes) {
        inputs.push_back(sine(n, 10, 250));
        expected.push_back(calculate_fft_data(inputs.back(), 250));
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 3 * sizes.size(); ++round) {
                const std::size_t i = (round + t) % sizes.size();
                const Spectrum s = calculate_fft_data(inputs[i], 250);
                mismatches[t] += s.frequencies != expected[i].frequencies ||
                                 s.amplitudes != expected[i].amplitudes;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
}  // namespace orvia::dsp
