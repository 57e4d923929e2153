// Thumbnails through the system's own Windows Imaging Component: the picture is read into
// memory (WIC decodes from a stream it may seek), decoded by the codec of its container
// when that is one the server allows, scaled and encoded as JPEG (PNG with alpha).
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "browse/picture_decoder.h"

namespace picserver {

namespace {

// The owner of one COM interface pointer.
template <class Interface>
class TCom {
 public:
  TCom() = default;
  ~TCom() { Reset(); }
  TCom(TCom&& other) noexcept : FPointer(std::exchange(other.FPointer, nullptr)) {}
  TCom& operator=(TCom&& other) noexcept {
    if (this != &other) {
      Reset();
      FPointer = std::exchange(other.FPointer, nullptr);
    }
    return *this;
  }
  TCom(const TCom&) = delete;
  TCom& operator=(const TCom&) = delete;
  Interface* operator->() const { return FPointer; }
  Interface* Get() const { return FPointer; }
  Interface** Out() {
    Reset();
    return &FPointer;
  }
  void Reset() {
    if (FPointer) FPointer->Release();
    FPointer = nullptr;
  }

 private:
  Interface* FPointer = nullptr;
};

void Check(HRESULT result, const char* what) {
  if (FAILED(result))
    throw TThumbnailUnreadable(std::string(what) + " failed (HRESULT 0x" + [&] {
      char text[9];
      std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(result));
      return std::string(text);
    }() + ")");
}

// COM once per thread that decodes; the thumbnail threads live as long as the server.
void EnsureCom() {
  thread_local const HRESULT initialised = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)initialised;  // S_FALSE or RPC_E_CHANGED_MODE: COM is usable on this thread either way
}

struct TContainer {
  const GUID* Format;
  const char* Name;
  bool DecodedWhole;  // as kWholeDecodeWeight says of the formats that are not streamed
};
// Only these formats are decoded: the codecs of others (RAW, DDS, ICO and whatever an
// installed codec pack adds) parse formats that were never meant for files from outside.
constexpr std::array<TContainer, 6> kAllowed{{
    {&GUID_ContainerFormatJpeg, "wic-jpeg", true},  // WIC does not say which JPEGs are progressive
    {&GUID_ContainerFormatPng, "wic-png", true},
    {&GUID_ContainerFormatGif, "wic-gif", true},
    {&GUID_ContainerFormatTiff, "wic-tiff", true},
    {&GUID_ContainerFormatWebp, "wic-webp", true},
    {&GUID_ContainerFormatHeif, "wic-heif", true},
}};

}  // namespace

struct TPictureDecoder::TImpl {
  std::vector<char> Bytes;
  TCom<IWICImagingFactory> Factory;
  TCom<IWICStream> Stream;
  TCom<IWICBitmapDecoder> Decoder;
  TCom<IWICBitmapFrameDecode> Frame;
};

TPictureDecoder::TPictureDecoder(const TReadOnlyFile& picture) : FImpl(std::make_unique<TImpl>()) {
  EnsureCom();
  TImpl& d = *FImpl;
  d.Bytes.resize(picture.Size());
  d.Bytes.resize(picture.ReadAt(0, d.Bytes.data(), d.Bytes.size()));
  if (d.Bytes.empty()) throw TThumbnailUnreadable("an empty file is no picture");
  Check(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                           reinterpret_cast<void**>(d.Factory.Out())),
        "starting the Windows Imaging Component");
  Check(d.Factory->CreateStream(d.Stream.Out()), "CreateStream");
  Check(d.Stream->InitializeFromMemory(reinterpret_cast<BYTE*>(d.Bytes.data()), static_cast<DWORD>(d.Bytes.size())),
        "reading the picture");
  Check(d.Factory->CreateDecoderFromStream(d.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, d.Decoder.Out()),
        "not a picture the Windows Imaging Component can read: decoding");
  GUID format{};
  Check(d.Decoder->GetContainerFormat(&format), "GetContainerFormat");
  const auto allowed = std::find_if(kAllowed.begin(), kAllowed.end(),
                                    [&](const TContainer& c) { return IsEqualGUID(*c.Format, format); });
  if (allowed == kAllowed.end()) throw TThumbnailUnreadable("not a picture format the server reads");
  Check(d.Decoder->GetFrame(0, d.Frame.Out()), "GetFrame");
  UINT width = 0, height = 0;
  Check(d.Frame->GetSize(&width, &height), "GetSize");
  FHeader.Width = width;
  FHeader.Height = height;
  FHeader.Loader = allowed->Name;
  FHeader.DecodedWhole = allowed->DecodedWhole;
}

TPictureDecoder::~TPictureDecoder() = default;

std::string TPictureDecoder::Thumbnail(int width) {
  TImpl& d = *FImpl;
  if (FHeader.Width == 0 || FHeader.Height == 0) throw TThumbnailUnreadable("the picture has no pixels");
  const UINT wide = static_cast<UINT>(std::min<std::uint64_t>(FHeader.Width, static_cast<std::uint64_t>(width)));
  const UINT high = static_cast<UINT>(std::max<std::uint64_t>(1, FHeader.Height * wide / FHeader.Width));
  TCom<IWICBitmapScaler> scaler;
  Check(d.Factory->CreateBitmapScaler(scaler.Out()), "CreateBitmapScaler");
  Check(scaler->Initialize(d.Frame.Get(), wide, high, WICBitmapInterpolationModeFant), "scaling the picture");

  WICPixelFormatGUID source{};
  Check(d.Frame->GetPixelFormat(&source), "GetPixelFormat");
  bool alpha = false;
  {
    TCom<IWICComponentInfo> info;
    TCom<IWICPixelFormatInfo2> pixel;
    if (SUCCEEDED(d.Factory->CreateComponentInfo(source, info.Out())) &&
        SUCCEEDED(info->QueryInterface(IID_IWICPixelFormatInfo2, reinterpret_cast<void**>(pixel.Out())))) {
      BOOL transparency = FALSE;
      if (SUCCEEDED(pixel->SupportsTransparency(&transparency))) alpha = transparency != FALSE;
    }
  }
  const WICPixelFormatGUID target = alpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
  TCom<IWICFormatConverter> converter;
  Check(d.Factory->CreateFormatConverter(converter.Out()), "CreateFormatConverter");
  Check(
      converter->Initialize(scaler.Get(), target, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeMedianCut),
      "decoding the picture");

  TCom<IStream> memory;
  Check(::CreateStreamOnHGlobal(nullptr, TRUE, memory.Out()), "CreateStreamOnHGlobal");
  TCom<IWICBitmapEncoder> encoder;
  Check(d.Factory->CreateEncoder(alpha ? GUID_ContainerFormatPng : GUID_ContainerFormatJpeg, nullptr, encoder.Out()),
        "CreateEncoder");
  Check(encoder->Initialize(memory.Get(), WICBitmapEncoderNoCache), "starting the encoder");
  TCom<IWICBitmapFrameEncode> frame;
  TCom<IPropertyBag2> options;
  Check(encoder->CreateNewFrame(frame.Out(), options.Out()), "CreateNewFrame");
  if (!alpha && options.Get()) {
    PROPBAG2 name{};
    name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    ::VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = 0.8f;
    options->Write(1, &name, &value);
  }
  Check(frame->Initialize(options.Get()), "starting the frame");
  Check(frame->SetSize(wide, high), "SetSize");
  WICPixelFormatGUID written = target;
  Check(frame->SetPixelFormat(&written), "SetPixelFormat");
  // Writing the frame is where the pixels are decoded, so a damaged picture fails here.
  Check(frame->WriteSource(converter.Get(), nullptr), "decoding the picture");
  Check(frame->Commit(), "encoding the thumbnail");
  Check(encoder->Commit(), "encoding the thumbnail");

  HGLOBAL global = nullptr;
  Check(::GetHGlobalFromStream(memory.Get(), &global), "GetHGlobalFromStream");
  STATSTG status{};
  Check(memory->Stat(&status, STATFLAG_NONAME), "Stat");
  const void* bytes = ::GlobalLock(global);
  if (!bytes) throw TThumbnailUnreadable("the thumbnail's memory cannot be read");
  std::string out(static_cast<const char*>(bytes), static_cast<std::size_t>(status.cbSize.QuadPart));
  ::GlobalUnlock(global);
  return out;
}

void InitThumbnailer() {}

}  // namespace picserver
