#include "platform/ui/markup_loader.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <pugixml.hpp>
#include <string_view>

#include "platform/core/exception.h"
#include "platform/ui/page.h"
#include "platform/ui/text_block.h"

namespace platform::ui {

namespace {

std::mutex folderLock;
std::optional<std::string> folderOverride;

std::string PackageFolder() {
  {
    std::lock_guard guard(folderLock);
    if (folderOverride) return *folderOverride;
  }
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

[[noreturn]] void Fail(const std::string& file, const std::string& why) {
  throw platform::hresult_error(E_XAMLPARSEFAILED, file + ": " + why);
}

// The namespace URI that prefix (empty: the default namespace) is bound to at node.
std::string_view NamespaceOf(pugi::xml_node node, std::string_view prefix) {
  std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (; node; node = node.parent())
    if (auto a = node.attribute(attr.c_str())) return a.value();
  return {};
}

struct QualifiedName {
  std::string_view ns, local;
  bool prefixed;
};

QualifiedName Qualify(pugi::xml_node at, std::string_view name, bool isAttribute) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos)
    return {isAttribute ? std::string_view() : NamespaceOf(at, {}), name, false};
  return {NamespaceOf(at, name.substr(0, colon)), name.substr(colon + 1), true};
}

bool IsNamespaceDeclaration(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

class Loader {
 public:
  Loader(std::string file, rt::com_ptr<Page> page, rt::com_ptr<IComponentConnector> connector)
      : file_(std::move(file)), page_(std::move(page)), connector_(std::move(connector)) {}

  void LoadRoot(pugi::xml_node root) {
    auto name = Qualify(root, root.name(), false);
    if (name.ns != kXamlPresentationNamespace || name.local != "Page") Fail(file_, "the root element is not a Page");
    for (auto a : root.attributes()) {
      if (IsNamespaceDeclaration(a.name())) continue;
      auto an = Qualify(root, a.name(), true);
      if (an.ns == kXamlNamespace && an.local == "Class") {
        if (rt::to_hstring(a.value()) != page_->GetRuntimeClassName())
          Fail(file_, std::string("x:Class ") + a.value() + " is not the component's class");
      } else {
        Fail(file_, std::string("unknown attribute ") + a.name() + " of Page");
      }
    }
    rt::com_ptr<UIElement> content;
    for (auto child : root.children()) {
      if (child.type() == pugi::node_comment) continue;
      if (child.type() != pugi::node_element) Fail(file_, "text content in Page");
      if (content) Fail(file_, "Page has more than one child element");
      content = LoadElement(child);
    }
    page_->Content(content);
  }

 private:
  rt::com_ptr<UIElement> LoadElement(pugi::xml_node node) {
    auto name = Qualify(node, node.name(), false);
    if (name.ns != kXamlPresentationNamespace || name.local != "TextBlock")
      Fail(file_, std::string("unknown element ") + node.name());
    auto block = rt::make<TextBlock>();
    std::optional<std::int32_t> connectionId;
    for (auto a : node.attributes()) {
      if (IsNamespaceDeclaration(a.name())) continue;
      auto an = Qualify(node, a.name(), true);
      if (!an.prefixed && an.local == "Text") {
        block->Text(rt::to_hstring(a.value()));
      } else if (an.ns == kXamlNamespace && an.local == "Name") {
        // Names matter only through the connection ids the markup carries.
      } else if (an.ns == kXamlNamespace && an.local == "ConnectionId") {
        std::string_view v = a.value();
        std::int32_t id = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size())
          Fail(file_, std::string("x:ConnectionId ") + a.value() + " is not a 32-bit integer");
        connectionId = id;
      } else {
        Fail(file_, std::string("unknown attribute ") + a.name() + " of TextBlock");
      }
    }
    for (auto child : node.children())
      if (child.type() != pugi::node_comment) Fail(file_, "TextBlock has content");
    if (connectionId && connector_) connector_->Connect(*connectionId, block);
    return block;
  }

  std::string file_;
  rt::com_ptr<Page> page_;
  rt::com_ptr<IComponentConnector> connector_;
};

}  // namespace

std::string ResolvePackageUri(const rt::hstring& uri) {
  constexpr std::string_view scheme = "ms-appx:///";
  std::string text = rt::to_string(uri);
  if (!text.starts_with(scheme)) throw platform::hresult_error(E_INVALIDARG, "not an ms-appx:/// address: " + text);
  std::string_view path = std::string_view(text).substr(scheme.size());
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos)
      throw platform::hresult_error(E_INVALIDARG, "not a file of the package: " + text);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return PackageFolder() + "/" + std::string(path);
}

void LoadMarkup(const rt::com_ptr<rt::IInspectable>& component, const rt::hstring& uri, ComponentResourceLocation) {
  std::string file = ResolvePackageUri(uri);
  auto page = component.try_as<Page>();
  if (!page) throw platform::hresult_error(E_XAMLPARSEFAILED, file + ": the component is not a Page");
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(file.c_str());
  if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error)
    throw platform::hresult_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), file + ": cannot be read");
  if (!parsed) Fail(file, std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  Loader(file, page, component.try_as<IComponentConnector>()).LoadRoot(doc.document_element());
}

namespace test {

void SetPackageFolder(std::optional<std::string> folder) {
  std::lock_guard guard(folderLock);
  folderOverride = std::move(folder);
}

}  // namespace test

}  // namespace platform::ui
