// Connects to a QuarnDB server, stores a few documents, finds some of them with a condition,
// updates one with an atomic rule and reads it back.
//
//   store [URL]    URL of the server, default quarndb://127.0.0.1:57888
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <quarndb/atom/modifier.h>
#include <quarndb/client/client.h>
#include <quarndb/collection.h>
#include <quarndb/cond/conditions.h>
#include <quarndb/cursor.h>
#include <quarndb/setoptions.h>

using namespace std::chrono_literals;

// Any type with a JSON form (nlohmann's to_json and from_json; the library encodes through
// nlohmann::ordered_json, so members keep the order written here) can be stored and read back.
struct Fruit {
  std::string name;
  int stock = 0;
};
void to_json(nlohmann::ordered_json& j, const Fruit& f) {
  j = {{"name", f.name}, {"stock", f.stock}};
}
void from_json(const nlohmann::ordered_json& j, Fruit& f) {
  j.at("name").get_to(f.name);
  j.at("stock").get_to(f.stock);
}

// Every operation returns a util::Error (null on success) or a util::Result<T>.
int Fail(const std::string& step, const quarndb::util::Error& err) {
  std::cerr << step << ": " << err.message() << "\n";
  return 1;
}

int main(int argc, char** argv) {
  const std::string url = argc > 1 ? argv[1] : "quarndb://127.0.0.1:57888";

  // Connect (in the background) and shake hands; every request may take at most 10 seconds.
  auto client = quarndb::client::NewClient(
      {quarndb::client::ClientOptionsFromURL(url), quarndb::client::WithTimeout(10s)});
  if (!client.ok()) return Fail("connect", client.error());
  if (quarndb::util::Error err = (*client)->Ping()) return Fail("ping", err);

  auto fruit = (*client)->DB("shop")->Collection("fruit");
  if (!fruit.ok()) return Fail("collection", fruit.error());
  quarndb::Collection& coll = **fruit;

  // Store: the server names each document and returns the identifiers in order.
  const std::vector<Fruit> basket = {{"apple", 3}, {"pear", 12}, {"plum", 7}};
  auto ids = coll.SetMany(quarndb::WriteOptions(), basket);
  if (!ids.ok()) return Fail("store", ids.error());
  std::cout << "stored " << ids->size() << " documents\n";

  // Find the fruit with more than 5 in stock, sorted by name.
  auto found = coll.Find()
                   ->WithCondition("stock", quarndb::cond::kOpGt, 5)
                   .SortBy("name", quarndb::SortAscending)
                   .Run();
  if (!found.ok()) return Fail("find", found.error());
  while ((*found)->Next()) {
    Fruit f;
    if (quarndb::util::Error err = (*found)->Doc()->Decode(f)) return Fail("decode", err);
    std::cout << "found " << f.name << " " << f.stock << "\n";
  }

  // Update in place on the server: add 10 to the apples' stock, then read them back.
  const std::string& apple = ids->front();
  if (quarndb::util::Error err =
          coll.Atomic(apple)->WithRule("stock", quarndb::atom::ModAdd, 10).Run()) {
    return Fail("update", err);
  }
  Fruit updated;
  if (quarndb::util::Error err = coll.GetAndDecode(apple, updated)) return Fail("get", err);
  std::cout << "updated " << updated.name << " " << updated.stock << "\n";
  return 0;
}
