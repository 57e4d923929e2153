#include "catalogue/db_pool.h"

namespace picserver {
struct TDBPool::Impl {};
void SetOperatorNotifier(std::shared_ptr<TOperatorNotifier>) {}
TDBPool::TDBPool(std::filesystem::path, TDBPoolConfig, TTickSource, std::chrono::milliseconds) {}
TDBPool::~TDBPool() = default;
void TDBPool::Init() {}
TDMData* TDBPool::Lock() { return nullptr; }
void TDBPool::Unlock(TDMData*) {}
int TDBPool::Count() const { return 0; }
void InstallDBPool(std::shared_ptr<TDBPool>) {}
std::shared_ptr<TDBPool> DBPool() { return nullptr; }
}  // namespace picserver
