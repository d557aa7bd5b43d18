#pragma once

// Runs the service between start and stop: applies the instance suffix, validates the
// settings and supervises until shutdown. The pipelines per source plug in here.
class VantrelExecutor {
  public:
    VantrelExecutor(int argc, char** argv);
    virtual ~VantrelExecutor();
    VantrelExecutor(const VantrelExecutor&) = delete;
    VantrelExecutor& operator=(const VantrelExecutor&) = delete;

    // Returns 1 after an orderly stop, 0 when the settings validation failed.
    int runExecutor();

  private:
    void setAppSuffixForVantrel();
    void printSettingsTemplateHash();

    int m_argc;
    char** m_argv;
};
