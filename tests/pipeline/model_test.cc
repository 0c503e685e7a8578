// The speech model's status and download, against the local HTTP server.
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "model_handler/model.h"
#include "pipeline_fixture.h"

namespace talvik::testing {
namespace {

// A command call whose answer the test can wait for.
struct Answer {
  // Locked by both the responder and wait_answer, because the answer may be stored from a thread
  // other than the test's own.
  std::mutex mutex;
  // Empty until the responder runs; a later response would overwrite an earlier one.
  std::optional<kiln::Result<kiln::Json>> value;
};
// Each answer is stored in the shared Answer, which the lambda holds by shared_ptr, so the Answer
// outlives the test's local handle for as long as the call keeps its responder.
kiln::CommandCall call_with(const std::shared_ptr<Answer>& answer, const char* name) {
  kiln::CommandCall call;
  call.name = name;
  call.window_label = "main";
  call.responder = kiln::Responder([answer](kiln::Result<kiln::Json> r) {
    std::lock_guard lock(answer->mutex);
    answer->value = std::move(r);
  });
  return call;
}
// If wait_until gives up, EXPECT_TRUE records the failure and the test gets kiln::fail("no
// answer"), so a following ASSERT fails instead of reading an empty optional.
kiln::Result<kiln::Json> wait_answer(const std::shared_ptr<Answer>& answer) {
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(answer->mutex);
    return answer->value.has_value();
  }));
  std::lock_guard lock(answer->mutex);
  return answer->value ? *answer->value : kiln::fail("no answer");
}

// Appends the value low byte first: 2 becomes the bytes 02 00 00 00.
void put_i32(std::string& out, int32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

// A small file in the recogniser's ggml model format: magic, the eleven
// hyperparameters, a 2 x 3 mel filter bank, a vocabulary of two tokens and
// two tensors, one of 32-bit floats and one of q5_0 blocks.
std::string tiny_model() {
  std::string m;
  put_i32(m, 0x67676d6c);
  for (int32_t v : {2, 4, 8, 1, 1, 4, 8, 1, 1, 2, 8}) put_i32(m, v);
  // The mel filter bank's two dimensions, then its 2 x 3 floats as 24 zero bytes.
  put_i32(m, 2);
  put_i32(m, 3);
  m += std::string(2 * 3 * 4, '\0');
  // Token count, then each token as its length and its bytes.
  put_i32(m, 2);
  for (std::string token : {"Hallo", " Welt"}) {
    put_i32(m, static_cast<int32_t>(token.size()));
    m += token;
  }
  struct Tensor {
    std::string name;
    int32_t type;
    std::vector<int32_t> shape;
    size_t bytes;
  } tensors[] = {{"encoder.conv1.bias", 0, {8, 1}, 8 * 4}, {"decoder.token_embedding.weight", 6, {64, 2}, 4 * 22}};
  // Per tensor: dimension count, name length, type, each dimension, the name, then the data as
  // 0x11 bytes; with the header, the whole file comes to 310 bytes.
  for (const auto& t : tensors) {
    put_i32(m, static_cast<int32_t>(t.shape.size()));
    put_i32(m, static_cast<int32_t>(t.name.size()));
    put_i32(m, t.type);
    for (int32_t e : t.shape) put_i32(m, e);
    m += t.name;
    m += std::string(t.bytes, '\x11');
  }
  return m;
}

// The model in three pieces of about equal size.
std::vector<std::string> in_pieces(const std::string& model) {
  // The last piece takes the remainder: 310 bytes split as 103, 103 and 104.
  const size_t third = model.size() / 3;
  return {model.substr(0, third), model.substr(third, third), model.substr(2 * third)};
}

class Model : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    start({tone_device()}, 0, false);
  }
  // Sends download_model against the local server's kPath and blocks until answered; max_bytes is
  // the size bound the download enforces.
  kiln::Result<kiln::Json> download(uint64_t max_bytes = kModelMaxBytes) {
    auto answer = std::make_shared<Answer>();
    download_model_from(app(), call_with(answer, "download_model"), cloud_.url(kPath), max_bytes);
    return wait_answer(answer);
  }
  kiln::Result<kiln::Json> status() {
    auto answer = std::make_shared<Answer>();
    check_model_status(app(), call_with(answer, "check_model_status"));
    return wait_answer(answer);
  }
  // Nothing but the model itself may be left in models/.
  std::vector<std::string> models_folder() const {
    std::vector<std::string> names;
    // The error_code overload does not throw, so a missing models folder gives an empty list.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(model_file().parent_path(), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // Matches the path that model_download_url names, so the routes set on the local server stand in
  // for the storage host.
  static constexpr const char* kPath = "/storage/v1/object/public/models/ggml-large-v3-turbo-q5_0.bin";
};

TEST(ModelUrl, FixedObjectOnTheStorageHost) {
  EXPECT_EQ(model_download_url(),
            std::string("https://") + TALVIK_STORAGE_HOST + "/storage/v1/object/public/models/ggml-large-v3-turbo-q5_0.bin");
}

// The file's name is ggml-base.bin whatever the downloaded object is called.
TEST_F(Model, PathIsUnderTheApplicationData) {
  auto path = model_path(app());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data_dir() / "models/ggml-base.bin");
}

TEST_F(Model, DownloadWithLengthReportsProgressPerChunk) {
  const std::vector<std::string> pieces = in_pieces(tiny_model());
  cloud_.route("GET", kPath, slow_response(pieces, std::chrono::milliseconds(50)));
  // Before the download the status is false; afterwards true, with only the model left in the
  // folder.
  EXPECT_EQ(status(), kiln::Json(false));
  auto answer = download();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(read_file(model_file()), pieces[0] + pieces[1] + pieces[2]);
  EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-base.bin"});
  EXPECT_EQ(status(), kiln::Json(true));

  // Events reach the page through the loop, after the answer.
  ASSERT_TRUE(wait_until([&] {
    // Waits for the final 100, since progress events may still be queued when the answer arrives.
    auto p = events("model-download-progress");
    return !p.empty() && p.back() == 100.0;
  }));
  auto progress = events("model-download-progress");
  // Progress may repeat a value but never go down.
  double last = 0;
  for (const auto& p : progress) {
    EXPECT_GE(p.get<double>(), last);
    last = p.get<double>();
  }
  EXPECT_EQ(last, 100.0);
  // No sign-in and no version header on the public object.
  auto requests = cloud_.requests();
  // Exactly one request: the download does not retry or probe first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("x-app-version"));
}

TEST_F(Model, DownloadWithoutLengthSendsNoProgress) {
  // A chunked body has no Content-Length, so no percentage can be computed and no progress event
  // is expected.
  cloud_.route("GET", kPath, chunked_response(in_pieces(tiny_model()), std::chrono::milliseconds(20)));
  auto answer = download();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_file(model_file()), tiny_model());
  kiln::run_on_loop(app(), [] {});  // events queued before the answer arrive first
  EXPECT_TRUE(events("model-download-progress").empty());
}

TEST_F(Model, FailedStatusLeavesNoFile) {
  auto answer = download();  // no route: 404
  ASSERT_FALSE(answer);
  // The server's status line is part of the error text.
  EXPECT_EQ(answer.error(), "Failed to download model: 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(model_file()));
  EXPECT_TRUE(models_folder().empty());
  kiln::run_on_loop(app(), [] {});  // events queued before the answer arrive first
  EXPECT_TRUE(events("model-download-progress").empty());
  EXPECT_EQ(status(), kiln::Json(false));
}

// A slow line takes as long as it needs: the download is bounded by the
// silence between bytes, not by its whole length. The limits are shortened:
// the slow body takes longer than all of them together.
TEST_F(Model, ASlowLineFinishesAndAStalledOneFails) {
  using namespace std::chrono_literals;
  // Restores the limits in its destructor, so an ASSERT returning early out of the loop still
  // leaves them as they were for later tests.
  struct Restore {
    kiln::HttpStreamLimits saved = model_download_limits();
    ~Restore() { set_model_download_limits(saved); }
  } restore;
  // Every limit is one second, so any single silence of a second fails the download.
  set_model_download_limits({1s, 1s, 1s});
  const std::string model = tiny_model();
  std::vector<std::string> pieces;
  // Pieces of 310 / 12 + 1 = 26 bytes: twelve pieces, the last of 24, each 200 ms apart, about 2.2
  // s in all, longer than any one limit but with no silence near one second.
  for (size_t at = 0; at < model.size(); at += model.size() / 12 + 1) pieces.push_back(model.substr(at, model.size() / 12 + 1));
  const std::string url = cloud_.url(kPath);
  TestResponse late = text_response(200, model, "application/octet-stream");
  // The headers would come after an hour, so only the limit on the wait for an answer can end this
  // case.
  late.header_delay = std::chrono::hours{1};
  struct Case {
    const char* name;
    TestResponse response;
    std::string error;  // empty: the whole model arrives
  } cases[] = {
      {"steady, 12 pieces 200 ms apart", slow_response(pieces, 200ms), ""},
      {"stops sending after a part", slow_response({model.substr(0, 40), model.substr(40)}, std::chrono::hours{1}),
       "error reading a response body from url (" + url + "): no data arrived for 1 second"},
      {"no answer at all", late, "error sending request for url (" + url + "): no answer within 1 second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folder each round: a model left by the steady case would make later downloads
    // answer at once without a request.
    std::filesystem::remove_all(model_file().parent_path());
    cloud_.route("GET", kPath, c.response);
    const auto start = std::chrono::steady_clock::now();
    auto answer = download();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(read_file(model_file()), model);
      EXPECT_GT(took, 2s);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
      // Far below the hour's delay, showing the limit, not the server, ended the download.
      EXPECT_LT(took, 20s);
      EXPECT_TRUE(models_folder().empty());
      EXPECT_EQ(status(), kiln::Json(false));
    }
  }
}

TEST_F(Model, InterruptedBodyLeavesNothingThatCountsAsPresent) {
  // The body announces 100000 bytes and stops after 30000.
  cloud_.route("GET", kPath, truncated_response(std::string(100000, 'x'), 30000));
  auto answer = download();
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  EXPECT_FALSE(std::filesystem::exists(model_file()));
  EXPECT_TRUE(models_folder().empty());
  EXPECT_EQ(status(), kiln::Json(false));
  // A later download starts afresh and completes.
  cloud_.route("GET", kPath, text_response(200, tiny_model(), "application/octet-stream"));
  // The interrupted download's leftovers do not block a fresh one.
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(model_file()), tiny_model());
}

// Without a length the end of the connection is the end of the body, so a
// body cut short looks complete to the client; the file itself tells.
TEST_F(Model, ABodyThatIsNotAWholeModelIsAFailedDownload) {
  const std::string model = tiny_model();
  std::string wrong_magic = model;
  wrong_magic[0] = 'x';
  std::string longer = model + "tail";
  std::string bad_type = model;
  // The 310-byte model's second tensor starts at byte 172: dimension count 172, name length 176,
  // type 180; 310 - 88 - 30 - 8 - 4 = 180, so this changes that tensor's type to 5.
  bad_type[bad_type.size() - 4 * 22 - 30 - 8 - 4] = 5;  // the second tensor's type: no such ggml type
  // The cuts keep 300 bytes, 178 (two bytes into the second tensor's name length), 90 (inside the
  // first token) and 20 (inside the hyperparameters); 102 bytes end right after the vocabulary.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"cut in the tensor data", model.substr(0, model.size() - 10)},
      {"cut in a tensor header", model.substr(0, model.size() - 4 * 22 - 30 - 8 - 6)},
      {"cut in the vocabulary", model.substr(0, 90)},
      {"cut in the header", model.substr(0, 20)},
      {"no tensors", model.substr(0, 4 + 11 * 4 + 8 + 24 + 4 + 4 + 5 + 4 + 5)},
      {"empty", ""},
      {"not a model", "<html>Service unavailable</html>"},
      {"wrong magic", wrong_magic},
      {"bytes after the last tensor", longer},
      {"unknown tensor type", bad_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse response = text_response(200, c.body, "application/octet-stream");
    // Close-delimited framing makes the end of the connection the end of the body, so only the
    // check of the file itself can refuse these bodies.
    response.framing = Framing::CloseDelimited;
    cloud_.route("GET", kPath, response);
    auto answer = download();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Failed to download model: the file is not a whole ggml model");
    EXPECT_TRUE(models_folder().empty());
    EXPECT_EQ(status(), kiln::Json(false));
  }
  // The whole model with the same framing still passes, so the check does not refuse a good file.
  TestResponse whole = text_response(200, model, "application/octet-stream");
  whole.framing = Framing::CloseDelimited;
  cloud_.route("GET", kPath, whole);
  auto answer = download();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_file(model_file()), model);
}

// An endless or huge body stops at the bound instead of filling the disk, and
// leaves nothing behind; a model within the bound still arrives.
TEST_F(Model, DownloadsAreBounded) {
  // 1 MiB is sixteen 64 KiB blocks, so the endless bodies pass the bound after sixteen blocks.
  const uint64_t bound = 1 << 20;
  const std::string block(64 * 1024, 'x');
  TestResponse endless_chunked = chunked_response({block});
  endless_chunked.endless = true;
  TestResponse endless_unframed = endless_chunked;
  endless_unframed.framing = Framing::CloseDelimited;
  // The body is a single 64 KiB block, under any bound here, so these failures can only come from
  // the announced Content-Length.
  auto announced = [&](uint64_t length) {
    TestResponse r = text_response(200, block, "application/octet-stream");
    r.framing = Framing::CloseDelimited;
    r.headers.emplace_back("Content-Length", std::to_string(length));
    return r;
  };
  struct Case {
    const char* name;
    TestResponse response;
    uint64_t bound;
    std::string why;
  };
  // The last case's expected text ties kModelMaxBytes to 3072 MiB.
  const std::vector<Case> cases = {
      {"endless, chunked", endless_chunked, bound, "Failed to download model: the file is larger than 1 MiB"},
      {"endless, without framing", endless_unframed, bound, "Failed to download model: the file is larger than 1 MiB"},
      {"announced past the bound", announced(bound + 1), bound, "Failed to download model: the file is larger than 1 MiB"},
      {"announced past the real bound", announced(kModelMaxBytes + 1), kModelMaxBytes,
       "Failed to download model: the file is larger than 3072 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.route("GET", kPath, c.response);
    auto answer = download(c.bound);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.why);
    EXPECT_TRUE(models_folder().empty());
    EXPECT_EQ(status(), kiln::Json(false));
  }
  const std::string model = tiny_model();
  cloud_.route("GET", kPath, chunked_response(in_pieces(model)));
  // A bound equal to the model's size still admits it: the limit is inclusive.
  auto answer = download(model.size());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_file(model_file()), model);
}

// The status answers by existence, but the download's own unfinished file is
// never the model: not while it is written, nor what a killed run left.
TEST_F(Model, AnUnfinishedDownloadDoesNotCountAsPresent) {
  // A 20-byte .part file stands for what a killed run leaves; it must not count as the model.
  std::filesystem::create_directories(model_file().parent_path());
  auto leftover = model_file();
  leftover += ".part";
  write_file(leftover, tiny_model().substr(0, 20));
  EXPECT_EQ(status(), kiln::Json(false));

  cloud_.route("GET", kPath, slow_response(in_pieces(tiny_model()), std::chrono::milliseconds(500)));
  auto answer = std::make_shared<Answer>();
  // Runs on another thread so the test can look at the folder while the body arrives.
  auto running = std::async(std::launch::async, [&] {
    download_model_from(app(), call_with(answer, "download_model"), cloud_.url(kPath));
  });
  ASSERT_TRUE(cloud_.wait_for_requests(1));
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return std::filesystem::file_size(leftover, ec) != 20 && !ec;  // opened afresh: the body is arriving
  }));
  EXPECT_EQ(status(), kiln::Json(false));
  auto done = wait_answer(answer);
  // get() also rethrows anything the download thread threw.
  running.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(status(), kiln::Json(true));
  EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-base.bin"});
}

TEST_F(Model, ExistingEntryAnswersAtOnceWithoutTheNetwork) {
  // An empty file and a folder both count as present: the status only checks that the entry
  // exists.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    // remove_all clears the previous round's entry whether it was a file or a folder.
    std::filesystem::remove_all(model_file());
    if (folder) {
      std::filesystem::create_directories(model_file());
    } else {
      write_file(model_file(), "");
    }
    EXPECT_EQ(status(), kiln::Json(true));
    auto answer = download();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
  // Neither round made a request.
  EXPECT_EQ(cloud_.request_count(), 0u);
  kiln::run_on_loop(app(), [] {});  // events queued before the answer arrive first
  EXPECT_TRUE(events("model-download-progress").empty());
}

TEST_F(Model, ModelsBeingAFileFailsWithTheFileSystemsText) {
  std::filesystem::create_directories(data_dir());
  // A file named models stands where the folder should be made.
  write_file(data_dir() / "models", "not a folder");
  cloud_.route("GET", kPath, text_response(200, "data", "application/octet-stream"));
  auto answer = download();
  ASSERT_FALSE(answer);
  // Found as the data's private folder is made, on every system.
  EXPECT_NE(answer.error().find("Not a directory"), std::string::npos) << answer.error();
  // The failing download leaves that file untouched.
  EXPECT_EQ(read_file(data_dir() / "models"), "not a folder");
}

TEST_F(Model, ASecondDownloadJoinsTheRunningOne) {
  // 200 ms between pieces keeps the first download running while the second call arrives.
  cloud_.route("GET", kPath, slow_response(in_pieces(tiny_model()), std::chrono::milliseconds(200)));
  auto first = std::make_shared<Answer>();
  auto second = std::make_shared<Answer>();
  auto running = std::async(std::launch::async, [&] {
    download_model_from(app(), call_with(first, "download_model"), cloud_.url(kPath));
  });
  ASSERT_TRUE(cloud_.wait_for_requests(1));
  download_model_from(app(), call_with(second, "download_model"), cloud_.url(kPath));
  auto a = wait_answer(first);
  auto b = wait_answer(second);
  running.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Both calls are answered from the single request.
  EXPECT_EQ(cloud_.request_count(), 1u);
  EXPECT_EQ(read_file(model_file()), tiny_model());
}

TEST_F(Model, UnresolvableAddressIsAnError) {
  auto answer = std::make_shared<Answer>();
  // Nothing listens on the unused port, so the connection fails and no file is made.
  download_model_from(app(), call_with(answer, "download_model"),
                      "http://127.0.0.1:" + std::to_string(unused_local_port()) + kPath);
  auto r = wait_answer(answer);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(std::filesystem::exists(model_file()));
}

}  // namespace
}  // namespace talvik::testing
