/*
 * Forwards pane requests to the hosted extension's settings object, each behind a respondsTo()
 * check. That check is also false when there is no object, so a pane built with a null pointer
 * ignores these calls instead of dereferencing it.
 */
#include "app/panes/SettingsPane.h"

#include "app/Shared/AppLog.h"

namespace mendrel {

using Message = Settings::SettingsPrivateProtocol::Message;

void SettingsPane::popNavigationStack() {
  appLog("");
  if (respondsTo(Message::popNavigationStack)) settingsObject->popNavigationStack();
}

void SettingsPane::revealElement(const std::string& forKey) {
  if (respondsTo(Message::revealElementForKey)) settingsObject->revealElementForKey(forKey);
}

void SettingsPane::handleOpenParameter(const Settings::VEDescCodable& veDesc) {
  if (respondsTo(Message::handleOpenParameterWithVeDesc))
    settingsObject->handleOpenParameterWithVeDesc(veDesc);
}

void SettingsPane::openDocument(const std::string& url) {
  if (respondsTo(Message::openDocumentWithUrl)) settingsObject->openDocumentWithUrl(url);
}

void SettingsPane::setNavigation(const Settings::SettingsNavigationPath& path) {
  // Logged ahead of the check, so a path that is then dropped still shows up in the log.
  appLog(path.description());
  if (respondsTo(Message::setNavigationWithPath)) settingsObject->setNavigationWithPath(path);
}

void SettingsPane::undoLast() {
  appLog("");
  if (respondsTo(Message::undoLast)) settingsObject->undoLast();
}

}  // namespace mendrel
