#include "upload/client_context.h"

#include <exception>

#include "message/msgpack.h"
#include "upload/file_opera_handler.h"

namespace picserver {

void TMyClientContext::DoContextAction(TMemoryStream& pvDataObject) {
  TSimpleMsgPack document;
  try {
    pvDataObject.SetPosition(0);
    document.DecodeFromStream(pvDataObject);
    TFileOperaHandler::Execute(document);
    document.ForcePathObject("__result.result")->SetAsBoolean(true);
  } catch (const std::exception& e) {
    document.clear();
    document.ForcePathObject("__result.result")->SetAsBoolean(false);
    document.ForcePathObject("__result.msg")->SetAsString(e.what());
  }
  // The payload's storage may still be shared with byte blocks of the document; the
  // stream gives itself fresh storage on the first write, so this is safe.
  pvDataObject.SetSize(0);
  pvDataObject.Reserve(document.EncodedSize());
  document.EncodeToStream(pvDataObject);
  pvDataObject.SetPosition(0);
  WriteObject(pvDataObject);
}

}  // namespace picserver
