#include "fake_firewall.h"

#include <algorithm>

namespace lw::test {
namespace {

using State = std::shared_ptr<FakeFirewallState>;

HRESULT Fail(const State& s, FwStep step) { return s->failAt == step ? E_FAIL : S_OK; }

class FakeRule : public FirewallRule {
 public:
  explicit FakeRule(State s) : s_(std::move(s)) {}
#define LW_FAKE_SETTER(Method, Type, Step) \
  HRESULT Method(Type v) override { return Failed(Fail(s_, Step)) ? E_FAIL : FirewallRule::Method(v); }
  LW_FAKE_SETTER(SetName, const std::string&, FwStep::SetName)
  LW_FAKE_SETTER(SetGrouping, const std::string&, FwStep::SetGrouping)
  LW_FAKE_SETTER(SetDescription, const std::string&, FwStep::SetDescription)
  LW_FAKE_SETTER(SetDirection, FwRuleDirection, FwStep::SetDirection)
  LW_FAKE_SETTER(SetAction, FwAction, FwStep::SetAction)
  LW_FAKE_SETTER(SetApplicationName, const std::string&, FwStep::SetApplication)
  LW_FAKE_SETTER(SetProtocol, int32_t, FwStep::SetProtocol)
  LW_FAKE_SETTER(SetLocalPorts, const std::string&, FwStep::SetLocalPorts)
  LW_FAKE_SETTER(SetProfiles, int32_t, FwStep::SetProfiles)
  LW_FAKE_SETTER(SetEnabled, bool, FwStep::SetEnabled)
  LW_FAKE_SETTER(SetEdgeTraversal, bool, FwStep::SetEdgeTraversal)
#undef LW_FAKE_SETTER

 private:
  State s_;
};

class FakeRules : public FirewallRules {
 public:
  explicit FakeRules(State s) : s_(std::move(s)) {}
  HRESULT Item(const std::string& name, FirewallRuleData* rule) override {
    for (const auto& r : s_->rules) {
      if (r.name == name) {
        if (rule) *rule = r;
        return S_OK;
      }
    }
    return kFwNotFound;
  }
  HRESULT Remove(const std::string& name) override {
    if (Failed(Fail(s_, FwStep::Remove))) return E_FAIL;
    // Removal by name takes one rule, as the platform's does.
    auto it = std::find_if(s_->rules.begin(), s_->rules.end(), [&](const auto& r) { return r.name == name; });
    if (it == s_->rules.end()) return kFwNotFound;
    s_->rules.erase(it);
    return S_OK;
  }
  HRESULT Add(const FirewallRule& rule) override {
    if (Failed(Fail(s_, FwStep::Add))) return E_FAIL;
    s_->rules.push_back(rule.Data());
    return S_OK;
  }

 private:
  State s_;
};

class FakePolicy : public FirewallPolicy {
 public:
  explicit FakePolicy(State s) : s_(std::move(s)) {}
  HRESULT GetRules(std::shared_ptr<FirewallRules>* rules) override {
    if (Failed(Fail(s_, FwStep::GetRules))) return E_FAIL;
    *rules = std::make_shared<FakeRules>(s_);
    return S_OK;
  }
  HRESULT CreateRule(std::unique_ptr<FirewallRule>* rule) override {
    if (Failed(Fail(s_, FwStep::CreateRule))) return E_FAIL;
    *rule = std::make_unique<FakeRule>(s_);
    return S_OK;
  }

 private:
  State s_;
};

class FakeApps : public FirewallAuthorizedApplications {
 public:
  explicit FakeApps(State s) : s_(std::move(s)) {}
  HRESULT Item(const std::string& imagePath, AuthorizedApplication* app) override {
    ++s_->lookups;
    auto pending = std::find(s_->pendingApps.begin(), s_->pendingApps.end(), imagePath);
    if (pending != s_->pendingApps.end() && s_->lookupsBeforeListed >= 0 &&
        s_->lookups > s_->lookupsBeforeListed) {
      s_->pendingApps.erase(pending);
    }
    for (const auto& a : s_->apps) {
      if (a.imageFileName == imagePath &&
          std::find(s_->pendingApps.begin(), s_->pendingApps.end(), imagePath) == s_->pendingApps.end()) {
        if (app) *app = a;
        return S_OK;
      }
    }
    return kFwNotFound;
  }
  HRESULT SetEnabled(const std::string& imagePath, bool enabled) override {
    for (auto& a : s_->apps) {
      if (a.imageFileName == imagePath) a.enabled = enabled;
    }
    return S_OK;
  }
  HRESULT Add(const AuthorizedApplication& app) override {
    s_->apps.push_back(app);
    s_->lookups = 0;
    if (s_->lookupsBeforeListed != 0) s_->pendingApps.push_back(app.imageFileName);
    return S_OK;
  }

 private:
  State s_;
};

class FakeManager : public FirewallManager {
 public:
  explicit FakeManager(State s) : s_(std::move(s)) {}
  HRESULT OpenLocalPolicy() override { return Fail(s_, FwStep::LocalPolicy); }
  HRESULT OpenCurrentProfile() override { return Fail(s_, FwStep::CurrentProfile); }
  HRESULT GetAuthorizedApplications(std::shared_ptr<FirewallAuthorizedApplications>* apps) override {
    if (Failed(Fail(s_, FwStep::AuthorizedApplications))) return E_FAIL;
    *apps = std::make_shared<FakeApps>(s_);
    return S_OK;
  }
  HRESULT CreateAuthorizedApplication(std::unique_ptr<AuthorizedApplication>* app) override {
    *app = std::make_unique<AuthorizedApplication>();
    return S_OK;
  }

 private:
  State s_;
};

}  // namespace

FakeFirewall::FakeFirewall() : state_(std::make_shared<FakeFirewallState>()) {
  State s = state_;
  SetFirewallFactories(
      [s](std::unique_ptr<FirewallPolicy>* policy) {
        if (Failed(Fail(s, FwStep::CreatePolicy))) return REGDB_E_CLASSNOTREG;
        *policy = std::make_unique<FakePolicy>(s);
        return S_OK;
      },
      [s](std::unique_ptr<FirewallManager>* manager) {
        if (Failed(Fail(s, FwStep::CreateManager))) return REGDB_E_CLASSNOTREG;
        *manager = std::make_unique<FakeManager>(s);
        return S_OK;
      });
}

FakeFirewall::~FakeFirewall() { SetFirewallFactories({}, {}); }

std::vector<FirewallRuleData> FakeFirewall::RulesNamed(const std::string& name) const {
  std::vector<FirewallRuleData> out;
  for (const auto& r : state_->rules) {
    if (r.name == name) out.push_back(r);
  }
  return out;
}

}  // namespace lw::test
