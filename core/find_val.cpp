// The name lookup: fixed words first, then the first tag of that name.
#include "core/find_val.h"

#include "core/numfmt.h"
#include "core/tag.h"

namespace tamrel {

void Find_Val(const std::string& name, TFind_Val& result) {
  try {
    result.value.clear();
    if (name == "Всегда" || name == "всегда") {
      result.value = "1";
      return;
    }
    if (name == "Value" || name == "value" || name == "Текущая_переменная" ||
        name == "текущая_переменная") {
      result.value = Core().CurChange().Cur_change_text;
      return;
    }
    if (name == "Value_Old" || name == "value_old" || name == "Тек_пер_стар_зн-е" ||
        name == "тек_пер_стар_зн-е") {
      result.value = Core().CurChange().Cur_change_old_text;
      return;
    }
    CoreContext& c = Core();
    const int n = c.FindTag(name);
    if (n <= 0 || !c.ValidTag(n)) {
      result.flag = 1;
      return;
    }
    const Tx2& t = c.Tx_arr[n];
    std::string text;
    uint8_t quality;
    {
      TagGuard g(t);
      text = t.Text(g);
      quality = t.Quality(g);
    }
    if (text == "True")
      result.value = "1";
    else if (text == "False")
      result.value = "0";
    else if (text == "??" || text == "???" || text.empty())
      result.value = "NULL";
    else
      result.value = std::move(text);
    // A number, any number (the not-a-number marker of old is a value like any other).
    result.flag = ReadsAsNumber(result.value) ? 0 : 1;
    result.Nomer_Perem = n;
    result.Quality = quality;
  } catch (...) {
    result.flag = 1;
  }
}

}  // namespace tamrel
