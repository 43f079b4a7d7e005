// The output pin's encoded road of one frame: the encoder's inputs, the encode with its retries,
// and what a failed or changed frame signals to the agent (see KVSourceOutputPin.h).

#include "filter/KVSourceOutputPin.h"

#include "filter/FrameTimestamp.h"
#include "filter/KVSource.h"
#include "KavuFilterInterface.h"

#include "IKavuMediaSample.h"
#include "compose/ComposeInterface.h"
#include "core/Log.h"

#include <cstdio>

namespace {
const HRESULT kMoreData = static_cast<HRESULT>(-10);
// Compose-and-encode passes of one frame while the library answers "more data": a library that
// keeps answering it fails the frame instead of holding the streaming thread.
const int kMaxMoreDataPasses = 16;

uint64_t ByteSwap64(uint64_t v)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r = (r << 8) | (v & 0xFFu);
        v >>= 8;
    }
    return r;
}
}  // namespace

bool CKVSourceOutputPin::ProduceEncodedFrame(PinFrame& frame)
{
    PaceFrame();

    if (frame.extension != nullptr) {
        LARGE_INTEGER counter = {};
        QueryPerformanceCounter(&counter);
        frame.extension->SetCaptureTime(static_cast<UINT64>(counter.QuadPart));
    }
    uint32_t encrypted = m_bEncrypted;
    uint32_t blank =
        (m_bDisplayActive != 0 && m_bDisplayVisible != 0 && m_bDisplayPower != 0 && m_bBlackScreenMode == 0) ? 0 : 1;
    if (m_pAbrPullInterface != nullptr) {
        blank = 0;
    }
    if (m_bWaitForRestart != 0) {
        KV_LOG(6, "CKVSourceOutputPin::FillBuffer - In wait for restart right before GetFrameEncodedData");
        return false;
    }
    if (m_bAdaptiveBitrate != 0) {
        AdaptBitrate(frame.forceKey);
    }
    DrawTimeCode();
    frame.pts = NextEncodedTime();

    // Every unit copied into the sample is bounded by the sample's own buffer, whatever size the
    // set-up computed.
    m_Encoder.SetOutputCapacity(static_cast<uint32_t>(frame.size));
    m_BlackEncoder.SetOutputCapacity(static_cast<uint32_t>(frame.size));
    const HRESULT hr = EncodeWithRetries(frame, blank, &encrypted);

    NoteEncodedFrame(m_keyFrames, frame.isKey, m_nFrameNumber, ClockMs());
    if (encrypted != m_bEncrypted) {
        KV_LOG(6, "CKVSourceOutputPin::FillBuffer - Encrypted state change %d", static_cast<int>(encrypted));
    }
    return SignalEncodeOutcome(frame, hr, encrypted);
}

int64_t CKVSourceOutputPin::NextEncodedTime()
{
    REFERENCE_TIME now = 0;
    GetStreamTime(&now);
    int64_t pts = 0;
    if (m_bFirstFrame != 0) {
        m_bFirstFrame = 0;
        pts = now;
    } else {
        pts = NextPresentationTime(m_rtLastPTS, now, PsuedoFrameDur, m_bOpenLoop != 0);
    }
    m_rtLastPTS = pts;
    return pts;
}

HRESULT CKVSourceOutputPin::EncodeWithRetries(PinFrame& frame, uint32_t blank, uint32_t* encrypted)
{
    HRESULT hr = S_OK;
    int moreDataPasses = 0;
    do {
        frame.encodedLength = 0;
        frame.isKey = 0;
        hr = EncodeFromSource(frame, blank, encrypted);
        NoteForcedKeyFrame(frame.forceKey);
        if (hr == kMoreData) {
            if (CheckRequest(nullptr)) {
                // A stop ends the retries: this frame goes out empty.
                hr = S_OK;
                frame.encodedLength = 0;
            } else if (++moreDataPasses >= kMaxMoreDataPasses) {
                KV_LOG(3, "CKVSourceOutputPin::FillBuffer - The encoder asked for more data %d times for one "
                          "frame",
                       moreDataPasses);
                hr = E_FAIL;
            }
        }
    } while (hr == kMoreData);
    return hr;
}

HRESULT CKVSourceOutputPin::EncodeFromSource(PinFrame& frame, uint32_t blank, uint32_t* encrypted)
{
    if (m_bDisconnectedScreen != 0) {
        m_nDisconnectedFrames += 1;
        wchar_t path[MAX_PATH] = {};
        _snwprintf_s(path, MAX_PATH, _TRUNCATE, L"%lsKavuDisconnectedScreen.bmp", m_szTempFolder);
        return EncodeBitmapFrame(frame.data, path, &frame.encodedLength, frame.forceKey, &frame.isKey);
    }
    if (m_bSplashScreen != 0) {
        wchar_t path[MAX_PATH] = {};
        _snwprintf_s(path, MAX_PATH, _TRUNCATE, L"%lsKavuSplashScreen.bmp", m_szTempFolder);
        return EncodeBitmapFrame(frame.data, path, &frame.encodedLength, frame.forceKey, &frame.isKey);
    }
    if (m_nBlackFrameMode != 0) {
        m_nNumBlackFramesEncoded += 1;
        HRESULT hr = S_OK;
        if (m_BlackEncoderInit != 0) {
            hr = EncodeBlackFrame(frame.data, &frame.encodedLength, frame.forceKey, &frame.isKey);
        } else {
            frame.encodedLength = 0;
        }
        KV_LOG(6, "CKVSourceOutputPin::FillBuffer - m_BlackEncoderInit: %d, m_nNumBlackFramesEncoded: %d",
               static_cast<int>(m_BlackEncoderInit), static_cast<int>(m_nNumBlackFramesEncoded));
        return hr;
    }
    uint32_t composeTime = 0;
    uint32_t encodeTime = 0;
    uint32_t copyTime = 0;
    uint32_t composeStatus = 0;
    double composeStart = 0.0;
    double composeEnd = 0.0;
    return GetFrameEncodedData(frame.data, m_nFrameNumber, blank, &frame.encodedLength, &m_Encoder, &composeTime,
                               &encodeTime, &copyTime, &m_cipherCounter, encrypted, &composeStatus, &composeStart,
                               &composeEnd, frame.forceKey, &frame.isKey, m_nFrameNumber);
}

void CKVSourceOutputPin::NoteForcedKeyFrame(uint32_t forceKey)
{
    if (m_keyFrames.m_bEnableIDRScreening == 0) {
        if (m_keyFrames.m_bIDRRequest != 0 && forceKey != 0) {
            LogPrintf(__FILE__, __LINE__, KV_LOG_MODULE, "Forced a key frame at %d", static_cast<int>(m_nFramesEncoded));
            m_keyFrames.m_bIDRRequest = 0;
        }
    } else if (forceKey != 0) {
        LogPrintf(__FILE__, __LINE__, KV_LOG_MODULE, "Forced a key frame at %d", static_cast<int>(m_nFramesEncoded));
    }
}

bool CKVSourceOutputPin::SignalEncodeOutcome(PinFrame& frame, HRESULT hr, uint32_t encrypted)
{
    if (FAILED(hr)) {
        if (hr == kVrekUnitTooLarge) {
            // The unit does not fit this sample: the sample goes out empty and the stream goes on,
            // from a key frame since the dropped unit may be a reference.
            m_bKeyFrameAfterDrop = 1;
            return false;
        }
        if (hr == E_ABORT) {
            frame.sample->SetActualDataLength(0);
            KV_LOG(3, "CKVSourceOutputPin:: Video Filter Encryption error (frame %ld), notifying app",
                   static_cast<long>(m_nFramesEncoded + 1));
            if (m_pKVFilter != nullptr) {
                m_pKVFilter->FireEvent(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCRYPTION_ERROR);
            }
            WaitForRestart();
            return false;
        }
        EnterBlackScreenMode();
        frame.encodedLength = 0;
    } else if (frame.encodedLength > 0) {
        m_bKeyFrameAfterDrop = 0;
    }
    RequestRestartFromBlackScreen();
    if (encrypted != m_bEncrypted) {
        frame.sample->SetActualDataLength(0);
        KV_LOG(5, "CKVSourceOutputPin:: Video Filter Encryption state change (frame %ld), notifying app",
               static_cast<long>(m_nFramesEncoded));
        if (m_pKVFilter != nullptr) {
            m_pKVFilter->FireEvent(VIDEO_FILTER_STREAM_EVENT,
                                   encrypted != 0 ? VIDEO_FILTER_STREAM_ENCRYPTED : VIDEO_FILTER_STREAM_CLEAR);
            m_pKVFilter->FireEvent(VIDEO_FILTER_STREAM_EVENT, VIDEO_FILTER_ENCODE_ERROR);
        }
        WaitForRestart();
        return false;
    }
    // The encoder wrote the unit's counter as big-endian bytes, and only for a unit with data: an
    // empty sample carries no counter.
    if (m_bEncrypted != 0 && frame.encodedLength > 0) {
        frame.encrypted = true;
        frame.cipherCounter = ByteSwap64(m_cipherCounter);
    }
    return true;
}
