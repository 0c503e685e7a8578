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
  std::mutex mutex;
  std::optional<kiln::Result<kiln::Json>> value;
};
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
kiln::Result<kiln::Json> wait_answer(const std::shared_ptr<Answer>& answer) {
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(answer->mutex);
    return answer->value.has_value();
  }));
  std::lock_guard lock(answer->mutex);
  return answer->value ? *answer->value : kiln::fail("no answer");
}

class Model : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    start({tone_device()}, 0, false);
  }
  kiln::Result<kiln::Json> download() {
    auto answer = std::make_shared<Answer>();
    download_model_from(app(), call_with(answer, "download_model"), cloud_.url(kPath));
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
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(model_file().parent_path(), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  static constexpr const char* kPath = "/storage/v1/object/public/models/ggml-large-v3-turbo-q5_0.bin";
};

TEST(ModelUrl, FixedObjectOnTheStorageHost) {
  EXPECT_EQ(model_download_url(),
            std::string("https://") + TALVIK_STORAGE_HOST + "/storage/v1/object/public/models/ggml-large-v3-turbo-q5_0.bin");
}

TEST_F(Model, PathIsUnderTheApplicationData) {
  auto path = model_path(app());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data_dir() / "models/ggml-base.bin");
}

TEST_F(Model, DownloadWithLengthReportsProgressPerChunk) {
  const std::vector<std::string> pieces{std::string(1000, 'a'), std::string(1000, 'b'), std::string(2000, 'c')};
  cloud_.route("GET", kPath, slow_response(pieces, std::chrono::milliseconds(50)));
  EXPECT_EQ(status(), kiln::Json(false));
  auto answer = download();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(read_file(model_file()), pieces[0] + pieces[1] + pieces[2]);
  EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-base.bin"});
  EXPECT_EQ(status(), kiln::Json(true));

  // Events reach the page through the loop, after the answer.
  ASSERT_TRUE(wait_until([&] {
    auto p = events("model-download-progress");
    return !p.empty() && p.back() == 100.0;
  }));
  auto progress = events("model-download-progress");
  double last = 0;
  for (const auto& p : progress) {
    EXPECT_GE(p.get<double>(), last);
    last = p.get<double>();
  }
  EXPECT_EQ(last, 100.0);
  // No sign-in and no version header on the public object.
  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("x-app-version"));
}

TEST_F(Model, DownloadWithoutLengthSendsNoProgress) {
  cloud_.route("GET", kPath, chunked_response({"abc", "def"}, std::chrono::milliseconds(20)));
  auto answer = download();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_file(model_file()), "abcdef");
  kiln::run_on_loop(app(), [] {});  // events queued before the answer arrive first
  EXPECT_TRUE(events("model-download-progress").empty());
}

TEST_F(Model, FailedStatusLeavesNoFile) {
  auto answer = download();  // no route: 404
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to download model: 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(model_file()));
  EXPECT_TRUE(models_folder().empty());
  kiln::run_on_loop(app(), [] {});  // events queued before the answer arrive first
  EXPECT_TRUE(events("model-download-progress").empty());
  EXPECT_EQ(status(), kiln::Json(false));
}

TEST_F(Model, InterruptedBodyLeavesNothingThatCountsAsPresent) {
  cloud_.route("GET", kPath, truncated_response(std::string(100000, 'x'), 30000));
  auto answer = download();
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  EXPECT_FALSE(std::filesystem::exists(model_file()));
  EXPECT_TRUE(models_folder().empty());
  EXPECT_EQ(status(), kiln::Json(false));
  // A later download starts afresh and completes.
  cloud_.route("GET", kPath, text_response(200, "complete", "application/octet-stream"));
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(model_file()), "complete");
}

TEST_F(Model, ExistingEntryAnswersAtOnceWithoutTheNetwork) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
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
  EXPECT_EQ(cloud_.request_count(), 0u);
  kiln::run_on_loop(app(), [] {});  // events queued before the answer arrive first
  EXPECT_TRUE(events("model-download-progress").empty());
}

TEST_F(Model, ModelsBeingAFileFailsWithTheFileSystemsText) {
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() / "models", "not a folder");
  cloud_.route("GET", kPath, text_response(200, "data", "application/octet-stream"));
  auto answer = download();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Not a directory"), std::string::npos) << answer.error();
  EXPECT_EQ(read_file(data_dir() / "models"), "not a folder");
}

TEST_F(Model, ASecondDownloadJoinsTheRunningOne) {
  cloud_.route("GET", kPath, slow_response({"one", "two", "three"}, std::chrono::milliseconds(200)));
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
  EXPECT_EQ(cloud_.request_count(), 1u);
  EXPECT_EQ(read_file(model_file()), "onetwothree");
}

TEST_F(Model, UnresolvableAddressIsAnError) {
  auto answer = std::make_shared<Answer>();
  download_model_from(app(), call_with(answer, "download_model"),
                      "http://127.0.0.1:" + std::to_string(unused_local_port()) + kPath);
  auto r = wait_answer(answer);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(std::filesystem::exists(model_file()));
}

}  // namespace
}  // namespace talvik::testing
