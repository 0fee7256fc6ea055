/*
 * Pins down the pure helpers around WASAPI, with no audio device opened: the stream format and
 * flags, time conversion, how many frames to keep queued for playback, how error codes are sorted
 * and worded, and how an endpoint becomes a device record. The render target and the error sorting
 * are table-driven, each row becoming a test named by its first field. The other tests compare
 * results field by field, so a failure points at the value that changed.
 */
#include "audio/wasapi/wasapi_format.h"

#include <gtest/gtest.h>

#include "common/win/wide.h"

namespace vesk::audio::wasapi {
namespace {

using namespace std::chrono_literals;

// The engine converts only to a format it is given exactly; a wrong field makes Initialize refuse it.
TEST(WasapiFormat, StreamFormatIsFloatMono48kHzExtensible) {
    const WAVEFORMATEXTENSIBLE f = stream_format();
    EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(f.Format.nChannels, 1);
    EXPECT_EQ(f.Format.nSamplesPerSec, 48000u);
    // Derived from its neighbours: 48000 frames a second of 4 bytes each (one channel of 32 bits)
    // make 192000.
    EXPECT_EQ(f.Format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(f.Format.nBlockAlign, 4);
    EXPECT_EQ(f.Format.wBitsPerSample, 32);
    // The bytes that the extensible format adds after the plain WAVEFORMATEX: 2 for the valid
    // bits, 4 for the channel mask and 16 for the GUID.
    EXPECT_EQ(f.Format.cbSize, 22);
    EXPECT_EQ(f.Samples.wValidBitsPerSample, 32);
    EXPECT_EQ(f.dwChannelMask, 4u);  // SPEAKER_FRONT_CENTER: mono
    // {00000003-0000-0010-8000-00aa00389b71}: WAVE_FORMAT_IEEE_FLOAT in the base GUID of audio formats.
    EXPECT_EQ(f.SubFormat.Data1, static_cast<unsigned long>(WAVE_FORMAT_IEEE_FLOAT));
    EXPECT_TRUE(IsEqualGUID(f.SubFormat, GUID{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}}));
    EXPECT_EQ(stream_flags(), 0x80000000u | 0x08000000u | 0x00040000u);
}

TEST(WasapiFormat, DurationsInHundredNanosecondUnits) {
    // A unit is 100 ns, so a millisecond is 10,000 of them and 100 ms is 1,000,000.
    EXPECT_EQ(to_hns(100ms), 1'000'000);
    EXPECT_EQ(to_hns(0ms), 0);
    EXPECT_EQ(from_hns(1'000'000), 100ms);
    EXPECT_EQ(from_hns(to_hns(40ms)), 40ms);
}

// The units differ by field: `fill` is a duration, `period` counts 100 ns units (100'000 is 10
// ms), and the buffer and the expected result are frames at 48 kHz, 48 to the millisecond.
struct TargetCase {
    const char* name;
    std::chrono::microseconds fill;
    std::uint32_t buffer_frames;
    std::optional<REFERENCE_TIME> period;
    std::uint32_t expected;
};

class RenderTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RenderTarget, FillTwoPeriodsAndBufferBound) {
    const auto& c = GetParam();
    EXPECT_EQ(render_target_frames(c.fill, c.buffer_frames, c.period), c.expected);
}

// The target is the larger of the fill and two periods, cut to the buffer and never below 1. In
// "two_periods_above_fill" a period of 30'000 units is 3 ms or 144 frames; two make 288, more than
// the 240 of a 5 ms fill. A period that is absent or 0 gives 960 frames, as two periods of 10 ms
// would. A 100 ms fill asks for 4800 and gets the 1920 the buffer holds. In "never_zero" the whole
// buffer is 0 frames, raised to 1.
INSTANTIATE_TEST_SUITE_P(Cases, RenderTarget,
                         ::testing::Values(TargetCase{"fill_equals_two_periods", 20ms, 1920, 100'000, 960},
                                           TargetCase{"fill_above_two_periods", 30ms, 4800, 100'000, 1440},
                                           TargetCase{"two_periods_above_fill", 5ms, 1920, 30'000, 288},
                                           TargetCase{"zero_fill_means_whole_buffer", 0ms, 1920, 100'000,
                                                      1920},
                                           TargetCase{"unknown_period_is_960", 5ms, 4800, std::nullopt, 960},
                                           TargetCase{"zero_period_is_unknown", 5ms, 4800, 0, 960},
                                           TargetCase{"capped_by_buffer", 100ms, 1920, 100'000, 1920},
                                           TargetCase{"never_zero", 0ms, 0, std::nullopt, 1}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The two answers are separate columns because they can overlap: "element_not_found" is both a
// loss and a not-found, while the other losses are not a not-found.
struct HresultCase {
    const char* name;
    HRESULT hr;
    bool loss;
    bool not_found;
};

class Failures : public ::testing::TestWithParam<HresultCase> {};

TEST_P(Failures, LossAndNotFoundAreToldApart) {
    const auto& c = GetParam();
    EXPECT_EQ(is_device_loss(c.hr), c.loss);
    EXPECT_EQ(is_not_found(c.hr), c.not_found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(HresultCase{"invalidated", AUDCLNT_E_DEVICE_INVALIDATED, true, false},
                      HresultCase{"service_stopped", AUDCLNT_E_SERVICE_NOT_RUNNING, true, false},
                      HresultCase{"resources_invalidated", AUDCLNT_E_RESOURCES_INVALIDATED, true, false},
                      HresultCase{"endpoint_create_failed", AUDCLNT_E_ENDPOINT_CREATE_FAILED, true, false},
                      HresultCase{"element_not_found", HRESULT_FROM_WIN32(ERROR_NOT_FOUND), true, true},
                      HresultCase{"unsupported_format", AUDCLNT_E_UNSUPPORTED_FORMAT, false, false},
                      HresultCase{"in_use", AUDCLNT_E_DEVICE_IN_USE, false, false},
                      HresultCase{"out_of_memory", E_OUTOFMEMORY, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(WasapiFormat, ErrorTextNamesTheAudioClientCodeOrTheSystemMessage) {
    EXPECT_EQ(hresult_text(AUDCLNT_E_DEVICE_INVALIDATED), "AUDCLNT_E_DEVICE_INVALIDATED (0x88890004)");
    EXPECT_EQ(hresult_text(AUDCLNT_E_UNSUPPORTED_FORMAT), "AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)");
    // A system error carries the system's own message, without its trailing period or line break.
    const std::string denied = hresult_text(E_ACCESSDENIED);
    ASSERT_TRUE(denied.ends_with(" (0x80070005)")) << denied;
    // The message depends on the system's language, so only its shape is checked: some text must
    // stand before the code.
    EXPECT_GT(denied.size(), std::string(" (0x80070005)").size()) << denied;
    EXPECT_EQ(denied.find('\n'), std::string::npos) << denied;
    // A period left at the end of the message would show up right before the code's parenthesis.
    EXPECT_EQ(denied.find(". ("), std::string::npos) << denied;
    // A code nobody knows is still told by its number.
    EXPECT_EQ(hresult_text(static_cast<HRESULT>(0xA0001234)), "0xA0001234");
}

TEST(WasapiFormat, DeviceRecordFromTheEndpoint) {
    WAVEFORMATEX mix{};
    mix.nSamplesPerSec = 44100;
    mix.nChannels = 2;
    const std::wstring id = L"{0.0.0.00000000}.{8a1e}";
    const std::wstring name = win::to_wide("Fone de ouvido (Áudio Realtek®)");

    // The endpoint's own id is also passed as the default's id, and that match is what marks the
    // record as default.
    const DeviceInfo d = device_record(id, name, &mix, DeviceKind::Playback, id);
    EXPECT_EQ(d.id, "{0.0.0.00000000}.{8a1e}");
    EXPECT_EQ(d.name, "Fone de ouvido (Áudio Realtek®)");
    EXPECT_EQ(d.sample_rate_hz, 44100u);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.kind, DeviceKind::Playback);
    EXPECT_TRUE(d.is_default);

    // Unreadable mix format: listed with 0 Hz and 0 channels; a missing or empty name shows the id.
    const DeviceInfo bare = device_record(id, std::nullopt, nullptr, DeviceKind::Capture, L"{other}");
    EXPECT_EQ(bare.name, bare.id);
    EXPECT_EQ(bare.sample_rate_hz, 0u);
    EXPECT_EQ(bare.channels, 0u);
    EXPECT_EQ(bare.kind, DeviceKind::Capture);
    EXPECT_FALSE(bare.is_default);
    // A name that is present but empty takes the same fallback as an absent one.
    EXPECT_EQ(device_record(id, L"", nullptr, DeviceKind::Capture, L"").name, bare.id);
    // No default at all marks nothing, not the device with an empty id.
    EXPECT_FALSE(device_record(L"", L"x", nullptr, DeviceKind::Capture, L"").is_default);
}

}  // namespace
}  // namespace vesk::audio::wasapi
