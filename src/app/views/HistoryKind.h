#pragma once
#include <string_view>

namespace LH {

// The outcome of an attempt, in the history's fixed order. The history records it and the views
// show it: both take the kind and its texts from here.
enum class HistoryKind { connected, registered, wrongCode, locked, revoked, badInvite, lockedOut };

// The title of a history row, of the panel's warning and of a failure's notice.
constexpr std::string_view historyTitle(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::connected: return "接続";
    case HistoryKind::registered: return "新しい端末を登録";
    case HistoryKind::wrongCode: return "接続コードの間違い";
    case HistoryKind::locked: return "受け付けを一時停止";
    case HistoryKind::revoked: return "解除した端末からの接続";
    case HistoryKind::badInvite: return "無効な登録用コード";
    case HistoryKind::lockedOut: return "停止中の接続を拒否";
  }
  return {};
}

// Every attempt that was neither a connection nor a registration.
constexpr bool isWarning(HistoryKind kind) { return kind != HistoryKind::connected && kind != HistoryKind::registered; }

}  // namespace LH
