#include "winsim/language.h"

#include <map>

namespace zelk::winsim {
namespace {

struct Translation {
    const char* de;
    const char* ru;
};

// The English texts of the tools with their German and Russian forms, as those Windows print them.
const std::map<std::string_view, Translation>& table() {
    static const std::map<std::string_view, Translation> t = {
        // route.exe
        {"The route addition failed: {}", {"Fehler beim Hinzufügen der Route: {}", "Ошибка добавления маршрута: {}"}},
        {"The route deletion failed: {}", {"Fehler beim Löschen der Route: {}", "Ошибка удаления маршрута: {}"}},
        {"The object already exists.", {"Das Objekt ist bereits vorhanden.", "Объект уже существует."}},
        {"Element not found.", {"Element nicht gefunden.", "Элемент не найден."}},
        {"The parameter is incorrect.", {"Falscher Parameter.", "Параметр задан неверно."}},
        {"Either the interface index is wrong or the gateway does not lie on the same network as the interface. Check "
         "the IP Address Table for the machine.",
         {"Entweder ist der Schnittstellenindex falsch, oder das Gateway befindet sich nicht im selben Netzwerk wie die "
          "Schnittstelle. Überprüfen Sie die IP-Adresstabelle für den Computer.",
          "Неправильный индекс интерфейса или шлюз не находится в той же сети, что и интерфейс. Проверьте таблицу "
          "IP-адресов компьютера."}},
        {"The specified mask parameter is invalid. (Destination & Mask) != Destination.",
         {"Der angegebene Maskenparameter ist ungültig. (Ziel & Maske) != Ziel.",
          "Указан недопустимый параметр маски. (Назначение & Маска) != Назначение."}},
        {"Interface List", {"Schnittstellenliste", "Список интерфейсов"}},
        {"IPv4 Route Table", {"IPv4-Routentabelle", "IPv4 таблица маршрута"}},
        {"IPv6 Route Table", {"IPv6-Routentabelle", "IPv6 таблица маршрута"}},
        {"Active Routes:", {"Aktive Routen:", "Активные маршруты:"}},
        {"Network Destination        Netmask          Gateway       Interface  Metric",
         {"     Netzwerkziel    Netzwerkmaske          Gateway    Schnittstelle Metrik",
          "Сетевой адрес           Маска сети      Адрес шлюза       Интерфейс  Метрика"}},
        {"On-link", {"Auf Verbindung", "On-link"}},
        {"Persistent Routes:", {"Ständige Routen:", "Постоянные маршруты:"}},
        {"None", {"Keine", "Отсутствует"}},
        {"  Network Address          Netmask  Gateway Address  Metric",
         {"  Netzwerkadresse          Netzmaske  Gatewayadresse  Metrik",
          "  Сетевой адрес            Маска    Адрес шлюза      Метрика"}},
        {"Default", {"Standard", "По умолчанию"}},
        {" If Metric Network Destination      Gateway",
         {" If Metrik Netzwerkziel             Gateway", " Интерфейс Метрика Сетевой адрес           Шлюз"}},
        // netsh
        {"The syntax supplied for this command is not valid. Check help for the correct syntax.",
         {"Die für diesen Befehl angegebene Syntax ist ungültig. Die richtige Syntax finden Sie in der Hilfe.",
          "Указан недопустимый синтаксис команды. Правильный синтаксис смотрите в справке."}},
        {"The filename, directory name, or volume label syntax is incorrect.",
         {"Die Syntax für den Dateinamen, Verzeichnisnamen oder die Datenträgerbezeichnung ist falsch.",
          "Синтаксическая ошибка в имени файла, имени папки или метке тома."}},
        {"DHCP is already enabled on this interface.",
         {"DHCP ist auf dieser Schnittstelle bereits aktiviert.", "DHCP уже включен на этом интерфейсе."}},
        {"Invalid address parameter ({}). It should be a valid IPv4 address.",
         {"Ungültiger Adressparameter ({}). Es muss eine gültige IPv4-Adresse sein.",
          "Недопустимый параметр адреса ({}). Должен быть указан допустимый IPv4-адрес."}},
        {"Invalid mask parameter ({}).", {"Ungültiger Maskenparameter ({}).", "Недопустимый параметр маски ({})."}},
        {"Invalid gateway parameter ({}). It should be a valid IPv4 address.",
         {"Ungültiger Gatewayparameter ({}). Es muss eine gültige IPv4-Adresse sein.",
          "Недопустимый параметр шлюза ({}). Должен быть указан допустимый IPv4-адрес."}},
        {"The interface name is not registered with the router.",
         {"Der Schnittstellenname ist nicht beim Router registriert.",
          "Имя интерфейса не зарегистрировано на маршрутизаторе."}},
        {"Cannot create a file when that file already exists.",
         {"Eine Datei kann nicht erstellt werden, wenn sie bereits vorhanden ist.",
          "Невозможно создать файл, так как он уже существует."}},
        {"The object is already in the list.",
         {"Das Objekt ist bereits in der Liste vorhanden.", "Объект уже находится в списке."}},
        {"The following command was not found: {}.",
         {"Der folgende Befehl wurde nicht gefunden: {}.", "Следующая команда не найдена: {}."}},
        {"Idx     Met         MTU          State                Name",
         {"Idx     Met         MTU          Status               Name",
          "Инд     Мет         MTU          Состояние            Имя"}},
        {"connected", {"Verbunden", "подключено"}},
        {"disconnected", {"Getrennt", "отключено"}},
    };
    return t;
}

std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (size_t k = 0; k < text.size(); ++k) {
        if (text.compare(k, 2, "{}") == 0 && next != values.end()) {
            out.append(*next++);
            ++k;
        } else {
            out += text[k];
        }
    }
    return out;
}

}  // namespace

std::string say(const HostState& s, std::string_view english, std::initializer_list<std::string_view> values) {
    std::string_view text = english;
    if (s.language != "en-US") {
        if (auto it = table().find(english); it != table().end()) {
            if (s.language == "de-DE") text = it->second.de;
            if (s.language == "ru-RU") text = it->second.ru;
        }
    }
    return fill(text, values);
}

bool isSimulatedLanguage(std::string_view language) {
    return language == "en-US" || language == "de-DE" || language == "ru-RU";
}

}  // namespace zelk::winsim
