#include "compose/ComposeServiceDX11.h"

#include "compose/ComposeServiceRecords.h"
#include "compose/VideoEncDeviceDX11.h"
#include "compose/VideoWindowDX11.h"
#include "core/Log.h"

#include <cstdlib>
#include <cstring>

CComposeServiceDX11::CComposeServiceDX11() : m_window(nullptr), m_encodeDevice(nullptr)
{
}

CComposeServiceDX11::~CComposeServiceDX11() = default;

HRESULT CComposeServiceDX11::Init(CVideoWindowDX11* window, CVideoEncDeviceDX11* encodeDevice)
{
    m_window = window;
    m_encodeDevice = encodeDevice;

    if (QueryComposeFormatCount() != S_OK) {
        KV_LOG(3, "ComposeFormatCountExecute failed");
        return E_FAIL;
    }
    if (QueryComposeFormats() != S_OK) {
        KV_LOG(3, "ComposeFormatsExecute failed");
        return E_FAIL;
    }
    if (InitComposeState() != S_OK) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CComposeServiceDX11::QueryComposeFormatCount()
{
    if (m_encodeDevice == nullptr) {
        return E_UNEXPECTED;
    }
    // Output only: the driver writes both counts.
    const HRESULT prepared = m_formatStore.PrepareCounts();
    if (FAILED(prepared)) {
        return prepared;
    }
    return m_encodeDevice->DecoderExtension(kComposeFormatCount, nullptr, 0, m_formatStore.Counts(),
                                            sizeof(ComposeFormatCounts));
}

HRESULT CComposeServiceDX11::QueryComposeFormats()
{
    if (m_encodeDevice == nullptr || m_formatStore.Counts() == nullptr) {
        return E_UNEXPECTED;
    }
    const HRESULT prepared = m_formatStore.PrepareFormats();
    if (FAILED(prepared)) {
        return prepared;
    }
    return m_encodeDevice->DecoderExtension(kComposeFormats, nullptr, 0, m_formatStore.Formats(),
                                            sizeof(ComposeFormats));
}

HRESULT CComposeServiceDX11::InitComposeState()
{
    if (m_encodeDevice == nullptr) {
        return E_UNEXPECTED;
    }
    // Output only on this transport: 0x102 writes the counters and 0x103 the result word.
    ComposeCounters* counters = static_cast<ComposeCounters*>(std::malloc(sizeof(ComposeCounters)));
    if (counters == nullptr) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = m_encodeDevice->DecoderExtension(kComposeReadCounters, nullptr, 0, counters, sizeof(ComposeCounters));
    if (SUCCEEDED(hr)) {
        for (uint32_t& counter : counters->counter) {
            counter += 1;
        }
        hr = m_encodeDevice->DecoderExtension(kComposeWriteCounters, nullptr, 0, counters, sizeof(ComposeCounters));
        hr = (SUCCEEDED(hr) && counters->result == 0) ? S_OK : E_FAIL;
    }
    std::free(counters);
    return hr;
}

HRESULT CComposeServiceDX11::Compose(uint32_t /*unused*/, ID3D11Texture2D** surface, uint32_t* encrypted,
                                     KVFrameMidDX11** memId)
{
    if (m_window == nullptr || m_window->Device() == nullptr) {
        KV_LOG(3, "DX11 device is not initialized properly");
        return E_UNEXPECTED;
    }
    if (m_window->Decoder() == nullptr) {
        KV_LOG(3, "DX11 video decoder is not initialized properly");
        return E_UNEXPECTED;
    }

    // The view's result does not decide the frame: 0x104 does.
    m_window->CreateOutputView();
    m_encodeDevice->DecoderBeginFrame(m_window->TargetTexture(0));

    ComposeExecuteParams record;
    std::memset(&record, 0, sizeof(record));
    record.command = 1;
    const HRESULT hr = m_encodeDevice->ComposeExecute(&record);

    m_encodeDevice->DecoderEndFrame();
    m_window->ReleaseOutputView();

    if (surface != nullptr) {
        *surface = m_window->CurrentTarget();
    }
    if (encrypted != nullptr) {
        *encrypted = record.protectedByte;
    }
    if (memId != nullptr) {
        *memId = &g_composeDX11MainMemId;
    }
    return hr;
}
